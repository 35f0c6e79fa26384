// quorvend-health-check: the daemon's health tests run over recorded
// intervals, for calibrating them against traces of real clocks and for
// looking at a trace before trusting the clock that made it.
//
// Input: one interval per line, in whole microseconds, in the order measured
// (the form of the traces in tests/data/noise-traces/, once gunzipped), from
// the file given or from standard input:
//   gzip -dc native-quiet.txt.gz | quorvend-health-check
//   quorvend-health-check intervals.txt
//
// For each test it prints on how many intervals it alarmed, in how many of
// the windows of 512 consecutive intervals (counted from the first; the last
// may be short) it alarmed at least once, and the largest value the test's
// count reached, to be read against its cutoff: the margin a healthy clock
// keeps.
//
// Exit status: 0 no test alarmed, 1 a test alarmed, 2 bad usage or input.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "health_counts.h"

namespace {

const char kUsage[] = "usage: quorvend-health-check [FILE]\n";

// Parses one line: an optional minus sign and up to 18 digits, nothing else.
bool parse_interval(const char* line, int64_t* value) {
  const bool negative = *line == '-';
  const char* digit = line + (negative ? 1 : 0);
  if (*digit == '\0') return false;
  int64_t magnitude = 0;
  int digits = 0;
  for (; *digit != '\0'; ++digit, ++digits) {
    if (*digit < '0' || *digit > '9' || digits == 18) return false;
    magnitude = magnitude * 10 + (*digit - '0');
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return fflush(stdout) == 0 ? 0 : 2;
  }
  if (argc > 2 || (argc == 2 && (argv[1][0] == '\0' || argv[1][0] == '-'))) {
    fputs(kUsage, stderr);
    return 2;
  }
  const char* name = argc == 2 ? argv[1] : "standard input";
  FILE* input = argc == 2 ? fopen(argv[1], "r") : stdin;
  if (input == nullptr) {
    fprintf(stderr, "quorvend-health-check: cannot open %s: %s\n", name, strerror(errno));
    return 2;
  }

  health_counts counts;
  long line_number = 0;
  char line[64];
  while (fgets(line, sizeof line, input) != nullptr) {
    const size_t length = strlen(line);
    const bool whole_line = length > 0 && line[length - 1] == '\n';
    if (whole_line) line[length - 1] = '\0';
    ++line_number;
    int64_t microseconds = 0;
    if ((!whole_line && !feof(input)) || !parse_interval(line, &microseconds)) {
      // The traces are stored compressed; say so rather than only "bad line".
      const bool compressed = line_number == 1 && static_cast<unsigned char>(line[0]) == 0x1f &&
                              static_cast<unsigned char>(line[1]) == 0x8b;
      fprintf(stderr, "quorvend-health-check: %s, line %ld: %s\n", name, line_number,
              compressed ? "compressed with gzip; decompress it first (gzip -dc FILE | "
                           "quorvend-health-check)"
                         : "not a whole number of microseconds");
      return 2;
    }
    counts.observe(microseconds);
  }
  if (ferror(input)) {
    fprintf(stderr, "quorvend-health-check: cannot read %s: %s\n", name, strerror(errno));
    return 2;
  }
  counts.finish();
  counts.print(stdout, "");
  if (fflush(stdout) != 0) {
    fprintf(stderr, "quorvend-health-check: cannot write to standard output: %s\n",
            strerror(errno));
    return 2;
  }
  return counts.alarms() > 0 ? 1 : 0;
}

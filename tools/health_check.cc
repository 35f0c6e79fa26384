// quorvend-health-check: the daemon's health tests run over recorded
// intervals, for calibrating them against traces of real clocks and for
// looking at a trace before trusting the clock that made it.
//
// Input: one interval per line in microseconds, in the order measured: whole
// microseconds, or with the fraction that the loop measured (the two forms of
// the traces in tests/data/noise-traces/, once gunzipped, and what
// quorvend-sample --trace writes), from the file given or from standard
// input:
//   gzip -dc native-quiet.txt.gz | quorvend-health-check
//   quorvend-health-check intervals.txt
//
// For each test it prints on how many intervals (or kept bits) it alarmed, in
// how many of the windows of 512 consecutive intervals (20000 kept bits;
// counted from the first, the last may be short) it alarmed at least once,
// and the largest value the test's count reached, to be read against its
// cutoff: the margin a healthy clock keeps. The bits are kept from the pairs
// as the loop keeps them (health_counts.h says what whole microseconds lose).
//
// Exit status: 0 no test alarmed, 1 a test alarmed, 2 bad usage or input.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "health_counts.h"

namespace {

const char kUsage[] = "usage: quorvend-health-check [FILE]\n";

// Parses one line: an optional minus sign, 1 to 18 digits, and optionally a
// point followed by 1 to 30 digits; nothing else (no exponent, no spaces).
bool parse_interval(const char* line, double* value) {
  const char* at = line + (*line == '-' ? 1 : 0);
  int digits = 0;
  for (; *at >= '0' && *at <= '9'; ++at) ++digits;
  if (digits == 0 || digits > 18) return false;
  if (*at == '.') {
    int fraction = 0;
    for (++at; *at >= '0' && *at <= '9'; ++at) ++fraction;
    if (fraction == 0 || fraction > 30) return false;
  }
  if (*at != '\0') return false;
  *value = strtod(line, nullptr);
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
    double microseconds = 0;
    if ((!whole_line && !feof(input)) || !parse_interval(line, &microseconds)) {
      // The traces are stored compressed; say so rather than only "bad line".
      const bool compressed = line_number == 1 && static_cast<unsigned char>(line[0]) == 0x1f &&
                              static_cast<unsigned char>(line[1]) == 0x8b;
      fprintf(stderr, "quorvend-health-check: %s, line %ld: %s\n", name, line_number,
              compressed ? "compressed with gzip; decompress it first (gzip -dc FILE | "
                           "quorvend-health-check)"
                         : "not a number of microseconds");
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

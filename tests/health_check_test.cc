// The trace checker, run as a user runs it: through the shell, on intervals
// written here and on recorded traces of real clocks.

#include <algorithm>
#include <gtest/gtest.h>
#include <cstdio>
#include <regex>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "test_support.h"

namespace {

struct shell_run {
  int status;
  std::string out;
  std::string err;
};

// Runs the command line with the checker's path in $CHECK, in dir.
shell_run run_shell(const temp_dir& dir, const std::string& command) {
  const std::string line = "cd '" + dir.path() + "' && CHECK='" QUORVEND_HEALTH_CHECK_BINARY
                           "' && (" + command + ") >stdout 2>stderr";
  const int status = system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.file("stdout")),
          read_file(dir.file("stderr"))};
}

void write_text(const temp_dir& dir, const char* name, const std::string& text) {
  FILE* file = fopen(dir.file(name).c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs(text.c_str(), file);
  fclose(file);
}

// count intervals: the first repeated, then a fixed cycle of values.
std::string intervals(int count, std::initializer_list<int> cycle) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(cycle.begin()[i % cycle.size()]) + "\n";
  return text;
}

struct checked_case {
  const char* name;
  std::string input;
  int status;
  const char* out;
};

void PrintTo(const checked_case& c, std::ostream* os) { *os << c.name; }

class HealthCheck : public ::testing::TestWithParam<checked_case> {};

// Every count is worked out by hand from the tests' definitions. 1000
// intervals are two windows of 512, the second short. The spread's pairs
// keep the bits 0000 1111 0 over and over (runs of 5; 279 zeros in its 500
// bits); the constant keeps none and lies on one grid from its 204th on; the
// rhythm keeps a 0 from every second pair, 250 in a row.
TEST_P(HealthCheck, CountsEachTestsAlarmsAndWindows) {
  temp_dir dir;
  write_text(dir, "input", GetParam().input);
  const auto run = run_shell(dir, "\"$CHECK\" < input");
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_EQ(run.out, GetParam().out);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCheck,
    ::testing::Values(
        // Values 100..117 in an order that repeats no value twice in a row
        // and gives no window's first value more than 29 places.
        checked_case{"spread", intervals(1000, {100, 107, 103, 111, 104, 117, 101, 109, 113,
                                                 102, 115, 106, 110, 105, 116, 108, 112, 114}),
                     0,
                     "intervals: 1000, in 2 windows of 512\n"
                     "repetition count: 0 alarms, in 0 windows; longest run 1 (cutoff 81)\n"
                     "adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "value 29 (cutoff 468 of 512)\n"
                     "clock jitter: 0 alarms, in 0 windows; longest stretch within 1 us 1 "
                     "(cutoff 512)\n"
                     "clock grid: 0 alarms, in 0 windows; longest stretch on one step of 1000 us or more 1 "
                     "(cutoff 204)\n"
                     "kept bits: 500, in 1 windows of 1024\n"
                     "bit repetition count: 0 alarms, in 0 windows; longest run 5 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "bit 279 (cutoff 793 of 1024)\n"},
        // Every interval from the 81st on repeats; each window's first value
        // reaches 468 on its 468th interval (45 alarms in the first window,
        // 21 in the second, of 488); from the 512th on every interval ends
        // 512 without jitter (the count stops there).
        checked_case{"constant", intervals(1000, {4000}), 1,
                     "intervals: 1000, in 2 windows of 512\n"
                     "repetition count: 920 alarms, in 2 windows; longest run 512 (cutoff 81)\n"
                     "adaptive proportion: 66 alarms, in 2 windows; most of a window's first "
                     "value 512 (cutoff 468 of 512)\n"
                     "clock jitter: 489 alarms, in 2 windows; longest stretch within 1 us 512 "
                     "(cutoff 512)\n"
                     "clock grid: 797 alarms, in 2 windows; longest stretch on one step of 1000 us "
                     "or more 204 (cutoff 204)\n"
                     "kept bits: 0, in 0 windows of 1024\n"
                     "bit repetition count: 0 alarms, in 0 windows; longest run 0 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "bit 0 (cutoff 793 of 1024)\n"},
        // The refined-jiffies rhythm: runs of 3, three quarters of each
        // window one value, but never a microsecond of jitter.
        checked_case{"rhythm_4000_4001", intervals(1000, {4000, 4000, 4000, 4001}), 1,
                     "intervals: 1000, in 2 windows of 512\n"
                     "repetition count: 0 alarms, in 0 windows; longest run 3 (cutoff 81)\n"
                     "adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "value 384 (cutoff 468 of 512)\n"
                     "clock jitter: 489 alarms, in 2 windows; longest stretch within 1 us 512 "
                     "(cutoff 512)\n"
                     "clock grid: 0 alarms, in 0 windows; longest stretch on one step of 1000 us or more 3 "
                     "(cutoff 204)\n"
                     "kept bits: 250, in 1 windows of 1024\n"
                     "bit repetition count: 216 alarms, in 1 windows; longest run 250 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "bit 250 (cutoff 793 of 1024)\n"},
        // The exact form: every sleep 106 whole microseconds, but the first
        // of each pair a little longer, as the loop measured it; all 500
        // pairs keep a 1.
        checked_case{"fractions", [] {
                       std::string text;
                       for (int i = 0; i < 500; ++i) text += "106.00000143051147\n105.99999904632568\n";
                       return text;
                     }(),
                     1,
                     "intervals: 1000, in 2 windows of 512\n"
                     "repetition count: 920 alarms, in 2 windows; longest run 512 (cutoff 81)\n"
                     "adaptive proportion: 66 alarms, in 2 windows; most of a window's first "
                     "value 512 (cutoff 468 of 512)\n"
                     "clock jitter: 489 alarms, in 2 windows; longest stretch within 1 us 512 "
                     "(cutoff 512)\n"
                     "clock grid: 0 alarms, in 0 windows; longest stretch on one step of 1000 us "
                     "or more 1 (cutoff 204)\n"
                     "kept bits: 500, in 1 windows of 1024\n"
                     "bit repetition count: 466 alarms, in 1 windows; longest run 500 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "bit 500 (cutoff 793 of 1024)\n"},
        checked_case{"empty", "", 0,
                     "intervals: 0, in 0 windows of 512\n"
                     "repetition count: 0 alarms, in 0 windows; longest run 0 (cutoff 81)\n"
                     "adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "value 0 (cutoff 468 of 512)\n"
                     "clock jitter: 0 alarms, in 0 windows; longest stretch within 1 us 0 "
                     "(cutoff 512)\n"
                     "clock grid: 0 alarms, in 0 windows; longest stretch on one step of 1000 us or more 0 "
                     "(cutoff 204)\n"
                     "kept bits: 0, in 0 windows of 1024\n"
                     "bit repetition count: 0 alarms, in 0 windows; longest run 0 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "bit 0 (cutoff 793 of 1024)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct trace_case {
  const char* trace;
  int status;
  const char* alarms;  // the three tests' alarm counts, as printed
};

void PrintTo(const trace_case& c, std::ostream* os) { *os << c.trace; }

class HealthCheckOnTraces : public ::testing::TestWithParam<trace_case> {};

// The recorded traces of real clocks, decompressed as a user would: the
// healthy one that comes closest to the interval cutoffs (runs up to 41, a
// window's first value up to 410 times) never alarms; with every core busy
// only the bit tests alarm; jiffies alarms in every interval test,
// refined-jiffies in the jitter and the bit tests.
TEST_P(HealthCheckOnTraces, AlarmsOnlyOnTickClocks) {
  temp_dir dir;
  const auto run = run_shell(dir, std::string("gzip -dc '" QUORVEND_TRACE_DIR "/") +
                                      GetParam().trace + ".txt.gz' | \"$CHECK\"");
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  const std::regex alarms(R"(: (\d+) alarms)");
  std::string counts;
  for (std::sregex_iterator m(run.out.begin(), run.out.end(), alarms), end; m != end; ++m) {
    if (!counts.empty()) counts += ' ';
    counts += (*m)[1].str();
  }
  EXPECT_EQ(counts, GetParam().alarms) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Traces, HealthCheckOnTraces,
                         ::testing::Values(trace_case{"native-loaded", 0, "0 0 0 0 0 0"},
                                           trace_case{"native-busy-all-cores", 1,
                                                      "0 0 0 0 835 0"},
                                           trace_case{"guest-jiffies", 1,
                                                      "119916 10530 119485 119793 0 0"},
                                           trace_case{"guest-no-hw-clock", 1,
                                                      "0 0 116235 0 29685 5527"}),
                         [](const auto& info) {
                           std::string name = info.param.trace;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

struct refused_case {
  const char* name;
  const char* command;  // in a directory holding the file "input"
  std::string input;
  int status;
  const char* out;
  const char* err;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class HealthCheckRefuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(HealthCheckRefuses, WithAClearMessage) {
  temp_dir dir;
  write_text(dir, "input", GetParam().input);
  const auto run = run_shell(dir, GetParam().command);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.out, GetParam().out);
  EXPECT_EQ(run.err, GetParam().err);
}

const char kUsage[] = "usage: quorvend-health-check [FILE]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCheckRefuses,
    ::testing::Values(
        refused_case{"help", "\"$CHECK\" --help", "", 0, kUsage, ""},
        refused_case{"two_files", "\"$CHECK\" input input", "", 2, "", kUsage},
        refused_case{"an_option", "\"$CHECK\" -v", "", 2, "", kUsage},
        refused_case{"missing_file", "\"$CHECK\" missing", "", 2, "",
                     "quorvend-health-check: cannot open missing: No such file or directory\n"},
        refused_case{"a_word", "\"$CHECK\" input", "106\n107\nabc\n", 2, "",
                     "quorvend-health-check: input, line 3: not a number of "
                     "microseconds\n"},
        refused_case{"a_space", "\"$CHECK\" < input", "106 \n", 2, "",
                     "quorvend-health-check: standard input, line 1: not a number of "
                     "microseconds\n"},
        refused_case{"too_long", "\"$CHECK\" < input", std::string(100, '1') + "\n", 2, "",
                     "quorvend-health-check: standard input, line 1: not a number of "
                     "microseconds\n"},
        refused_case{"a_point_without_digits", "\"$CHECK\" < input", "106.\n", 2, "",
                     "quorvend-health-check: standard input, line 1: not a number of "
                     "microseconds\n"},
        refused_case{"an_exponent", "\"$CHECK\" < input", "1.06e2\n", 2, "",
                     "quorvend-health-check: standard input, line 1: not a number of "
                     "microseconds\n"},
        refused_case{"compressed", "gzip -c input > input.gz && \"$CHECK\" input.gz", "106\n",
                     2, "",
                     "quorvend-health-check: input.gz, line 1: compressed with gzip; "
                     "decompress it first (gzip -dc FILE | quorvend-health-check)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

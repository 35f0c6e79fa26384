// The trace checker, run as a user runs it: through the shell, on intervals
// written here and on recorded traces of real clocks.

#include <algorithm>
#include <gtest/gtest.h>
#include <cstdio>
#include <map>
#include <regex>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "health_tests.h"
#include "recorded_traces.h"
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
// bits, and of the 499 compared with the bit before, 111 changes: 56 to a 1,
// 55 to a 0); the constant keeps none and lies on one grid from its 204th
// on; the rhythm keeps a 0 from every second pair, 250 in a row.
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
                     "kept bits: 500, in 1 windows of 20000\n"
                     "bit repetition count: 0 alarms, in 0 windows; longest run 5 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of one bit value in a "
                     "window 279 (cutoff 12223 of 20000)\n"
                     "bit serial correlation: 0 alarms, in 0 windows; most bits equal to (or "
                     "most unlike) the bit before in a window 388 (cutoff 12223 of 20000)\n"},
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
                     "kept bits: 0, in 0 windows of 20000\n"
                     "bit repetition count: 0 alarms, in 0 windows; longest run 0 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of one bit value in a "
                     "window 0 (cutoff 12223 of 20000)\n"
                     "bit serial correlation: 0 alarms, in 0 windows; most bits equal to (or "
                     "most unlike) the bit before in a window 0 (cutoff 12223 of 20000)\n"},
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
                     "kept bits: 250, in 1 windows of 20000\n"
                     "bit repetition count: 216 alarms, in 1 windows; longest run 250 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of one bit value in a "
                     "window 250 (cutoff 12223 of 20000)\n"
                     "bit serial correlation: 0 alarms, in 0 windows; most bits equal to (or "
                     "most unlike) the bit before in a window 249 (cutoff 12223 of 20000)\n"},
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
                     "kept bits: 500, in 1 windows of 20000\n"
                     "bit repetition count: 466 alarms, in 1 windows; longest run 500 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of one bit value in a "
                     "window 500 (cutoff 12223 of 20000)\n"
                     "bit serial correlation: 0 alarms, in 0 windows; most bits equal to (or "
                     "most unlike) the bit before in a window 499 (cutoff 12223 of 20000)\n"},
        checked_case{"empty", "", 0,
                     "intervals: 0, in 0 windows of 512\n"
                     "repetition count: 0 alarms, in 0 windows; longest run 0 (cutoff 81)\n"
                     "adaptive proportion: 0 alarms, in 0 windows; most of a window's first "
                     "value 0 (cutoff 468 of 512)\n"
                     "clock jitter: 0 alarms, in 0 windows; longest stretch within 1 us 0 "
                     "(cutoff 512)\n"
                     "clock grid: 0 alarms, in 0 windows; longest stretch on one step of 1000 us or more 0 "
                     "(cutoff 204)\n"
                     "kept bits: 0, in 0 windows of 20000\n"
                     "bit repetition count: 0 alarms, in 0 windows; longest run 0 (cutoff 35)\n"
                     "bit adaptive proportion: 0 alarms, in 0 windows; most of one bit value in a "
                     "window 0 (cutoff 12223 of 20000)\n"
                     "bit serial correlation: 0 alarms, in 0 windows; most bits equal to (or "
                     "most unlike) the bit before in a window 0 (cutoff 12223 of 20000)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// One test's line of the checker's report.
struct tally_line {
  long alarms = -1;
  long windows_alarmed = -1;
  long largest = -1;
  long cutoff = -1;
  long window = -1;  // "cutoff C of W": the window of a proportion test
};

// The checker's report: how many intervals and kept bits in how many
// windows, and each test's line by the test's name.
struct check_report {
  long intervals = -1, interval_windows = -1, bits = -1, bit_windows = -1;
  std::map<std::string, tally_line> tests;
};

check_report parse_report(const std::string& out) {
  const std::regex items(R"((intervals|kept bits): (\d+), in (\d+) windows of \d+)");
  const std::regex tally(R"((.+): (\d+) alarms, in (\d+) windows; .* (\d+) \(cutoff (\d+)(?: of (\d+))?\))");
  check_report report;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, items)) {
      (m[1] == "intervals" ? report.intervals : report.bits) = std::stol(m[2]);
      (m[1] == "intervals" ? report.interval_windows : report.bit_windows) = std::stol(m[3]);
    } else if (std::regex_match(line, m, tally)) {
      report.tests[m[1]] = {std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]),
                            m[6].matched ? std::stol(m[6]) : -1};
    } else {
      ADD_FAILURE() << "not a line of the report: " << line;
    }
  }
  return report;
}

bool is_bit_test(health_test test) {
  return test == health_test::bit_repetition_count ||
         test == health_test::bit_adaptive_proportion ||
         test == health_test::bit_serial_correlation;
}

// A test that must alarm on a trace. On a clock without jitter its count
// climbs from the first interval on, so its first alarm comes at its
// cutoff's item and not one before: within the first cutoff x
// intervals_per_item intervals, and not within one item less (0: a real
// clock's, with no such bound). And no window of the trace passes without
// an alarm, when every_window.
struct expected_alarm {
  health_test test;
  int intervals_per_item;
  bool every_window;
};

// The tests each trace must alarm in, beyond what recorded_traces says.
const std::map<std::string, std::vector<expected_alarm>>& alarm_expectations() {
  const std::vector<expected_alarm> no_jitter = {{health_test::repetition_count, 1, true},
                                                 {health_test::adaptive_proportion, 1, true},
                                                 {health_test::clock_jitter, 1, true},
                                                 {health_test::clock_grid, 1, true}};
  // The kept bits run long on a busy machine, on no particular bit.
  const std::vector<expected_alarm> long_runs = {{health_test::bit_repetition_count, 0, false}};
  static const std::map<std::string, std::vector<expected_alarm>> alarms = {
      {"native-busy-all-cores", long_runs},
      {"native-shared-host", long_runs},
      {"native-shared-machine", long_runs},
      {"guest-jiffies", no_jitter},
      {"guest-jiffies-lowres", no_jitter},
      // Of every two pairs one keeps the same bit: a run grows by one every
      // four intervals.
      // Such runs tip the bits' proportion in windows too, and tie each bit
      // to the one before.
      {"guest-no-hw-clock",
       {{health_test::clock_jitter, 1, true},
        {health_test::bit_repetition_count, 4, true},
        {health_test::bit_adaptive_proportion, 0, false},
        {health_test::bit_serial_correlation, 0, false}}},
  };
  return alarms;
}

std::vector<expected_alarm> expected_alarms(const std::string& trace) {
  const auto found = alarm_expectations().find(trace);
  return found == alarm_expectations().end() ? std::vector<expected_alarm>{} : found->second;
}

class HealthCheckOnTraces : public ::testing::TestWithParam<recorded_trace> {
 protected:
  check_report check(const std::string& command_after_gzip, int* status) {
    const auto run = run_shell(dir_, std::string("gzip -dc '" QUORVEND_TRACE_DIR "/") +
                                         GetParam().name + ".txt.gz' | " + command_after_gzip);
    EXPECT_EQ(run.err, "");
    *status = run.status;
    return parse_report(run.out);
  }

  temp_dir dir_;
};

// The recorded traces of real clocks (tests/data/noise-traces/README.md),
// decompressed as a user would. What holds for any trace: each test's
// figures agree with one another and with the trace's length, and the
// status says whether any test alarmed. A healthy clock never alarms in an
// interval test; tick clocks alarm in their tests, as early as each test
// can and in every window.
TEST_P(HealthCheckOnTraces, AlarmsOnlyOnTickClocks) {
  int status = -1;
  const check_report report = check("\"$CHECK\"", &status);
  ASSERT_GT(report.intervals, 100000);
  ASSERT_EQ(report.tests.size(), static_cast<size_t>(kLastHealthTest));
  bool any_alarm = false;
  for (int t = 1; t <= static_cast<int>(kLastHealthTest); ++t) {
    const health_test test = static_cast<health_test>(t);
    const std::string name = health_test_name(test);
    ASSERT_EQ(report.tests.count(name), 1u) << name;
    const tally_line& line = report.tests.at(name);
    const long items = is_bit_test(test) ? report.bits : report.intervals;
    const long windows = is_bit_test(test) ? report.bit_windows : report.interval_windows;
    any_alarm = any_alarm || line.alarms > 0;
    // An alarm is a count that reached its cutoff; each alarmed window holds
    // one at least; no item before the cutoff's can alarm, nor, in a
    // proportion test, one before it in any window.
    EXPECT_EQ(line.alarms > 0, line.largest >= line.cutoff) << name;
    EXPECT_EQ(line.alarms > 0, line.windows_alarmed > 0) << name;
    EXPECT_GE(line.alarms, line.windows_alarmed) << name;
    EXPECT_LE(line.windows_alarmed, windows) << name;
    EXPECT_LE(line.alarms, std::max(0L, items - line.cutoff + 1)) << name;
    if (line.window != -1) {
      EXPECT_LE(line.alarms, line.windows_alarmed * (line.window - line.cutoff + 1)) << name;
    }
    if (is_bit_test(test) ? GetParam().bits_healthy : GetParam().intervals_healthy) {
      EXPECT_EQ(line.alarms, 0) << name;
    }
    // Every test that alarms is one the trace is known to alarm in: a trace
    // whose expectations are misspelt, or a test that alarms anew, fails
    // here.
    const auto expected = expected_alarms(GetParam().name);
    if (line.alarms > 0) {
      EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                              [&](const expected_alarm& e) { return e.test == test; }))
          << name << " alarms " << line.alarms << " times, which is not expected";
    }
  }
  EXPECT_EQ(status, any_alarm ? 1 : 0);

  for (const expected_alarm& expected : expected_alarms(GetParam().name)) {
    const std::string name = health_test_name(expected.test);
    const tally_line& line = report.tests.at(name);
    EXPECT_GT(line.alarms, 0) << name;
    if (expected.every_window) {
      // Every whole window; the last may be too short to reach the cutoff.
      const long whole = is_bit_test(expected.test) ? report.bits / kBitAdaptiveProportionWindow : report.intervals / 512;
      EXPECT_GE(line.windows_alarmed, whole) << name;
    }
    if (expected.intervals_per_item == 0) continue;
    const long due = line.cutoff * expected.intervals_per_item;
    int prefix_status = -1;
    auto by_then = check("head -n " + std::to_string(due) + " | \"$CHECK\"", &prefix_status);
    EXPECT_GT(by_then.tests[name].alarms, 0) << name << ", first " << due << " intervals";
    EXPECT_EQ(prefix_status, 1);
    const long before = due - expected.intervals_per_item;
    auto not_yet = check("head -n " + std::to_string(before) + " | \"$CHECK\"", &prefix_status);
    EXPECT_EQ(not_yet.tests[name].alarms, 0) << name << ", first " << before << " intervals";
  }
}

INSTANTIATE_TEST_SUITE_P(Traces, HealthCheckOnTraces, ::testing::ValuesIn(recorded_traces()),
                         [](const auto& info) { return recorded_trace_test_name(info.param); });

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

#include "health_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/time.h>
#include <vector>

#include "jitter.h"
#include "system_calls.h"

namespace {

// The false-alarm probability per test that the cutoffs are derived for.
const double kAlpha = std::ldexp(1.0, -20);

// P(X >= c) for X ~ Binomial(n, p), summed from the top in logarithms so
// that no term underflows.
double binomial_upper_tail(int n, double p, int c) {
  double sum = 0;
  for (int k = c; k <= n; ++k)
    sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                    k * std::log(p) + (n - k) * std::log1p(-p));
  return sum;
}

// 1 + CRITBINOM(W, 2^-H, 1 - alpha): the smallest cutoff whose tail is at
// most alpha.
int adaptive_proportion_cutoff(double bits_per_interval) {
  const double p = std::exp2(-bits_per_interval);
  int cutoff = 1;
  while (binomial_upper_tail(kAdaptiveProportionWindow, p, cutoff) > kAlpha) ++cutoff;
  return cutoff;
}

int repetition_count_cutoff(double bits_per_interval) {
  return 1 + static_cast<int>(std::ceil(-std::log2(kAlpha) / bits_per_interval));
}

TEST(HealthTestCutoffs, AreRecomputedFromAQuarterBitPerIntervalAndAlphaTwoToTheMinus20) {
  EXPECT_EQ(repetition_count_cutoff(0.25), kRepetitionCountCutoff);
  EXPECT_EQ(adaptive_proportion_cutoff(0.25), kAdaptiveProportionCutoff);
  // Neither cutoff sits on a knife's edge of the arithmetic.
  EXPECT_LT(binomial_upper_tail(512, std::exp2(-0.25), 468), 0.9 * kAlpha);
  EXPECT_GT(binomial_upper_tail(512, std::exp2(-0.25), 467), 1.5 * kAlpha);
}

TEST(HealthTestCutoffs, TheSameFormulasGiveThePublishedTable) {
  // SP 800-90B's tables for alpha = 2^-20 (window 512, not binary).
  const struct {
    double bits;
    int repetition, proportion;
  } published[] = {{0.5, 41, 410}, {1, 21, 311}, {2, 11, 177}, {4, 6, 62}, {8, 4, 13}};
  for (const auto& row : published) {
    EXPECT_EQ(repetition_count_cutoff(row.bits), row.repetition) << row.bits;
    EXPECT_EQ(adaptive_proportion_cutoff(row.bits), row.proportion) << row.bits;
  }
}

TEST(HealthTestNames, NameEachTestForMessages) {
  EXPECT_STREQ(health_test_name(health_test::none), "none");
  EXPECT_STREQ(health_test_name(health_test::repetition_count), "repetition count");
  EXPECT_STREQ(health_test_name(health_test::adaptive_proportion), "adaptive proportion");
  EXPECT_STREQ(health_test_name(health_test::clock_jitter), "clock jitter");
}

// Scripted interval sequences, in microseconds.
using intervals = std::vector<int64_t>;

intervals repeat(const intervals& pattern, size_t length) {
  intervals out;
  for (size_t i = 0; i < length; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

intervals operator+(intervals a, const intervals& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A spread like a healthy clock's, deterministic: 100 to 139 us.
intervals healthy_spread(size_t length) {
  intervals out;
  uint32_t state = 12345;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    out.push_back(100 + (state >> 16) % 40);
  }
  return out;
}

// One adaptive proportion window: 512 intervals, the first 500, and
// exactly `count` of them 500; the others, spread evenly, alternate between
// 700 and 900 so that neither the run nor the jitter test has a say.
intervals proportion_window(int count) {
  intervals window(512, 500);
  const int others = 512 - count;
  for (int k = 1; k <= others; ++k) window[k * 11] = (k % 2) ? 700 : 900;
  return window;
}

struct scripted_case {
  const char* name;
  intervals script;
  health_test expected;  // the first test to alarm, or none
  long first_alarm_at;   // index of the interval it alarms on; -1 for none
};

void PrintTo(const scripted_case& c, std::ostream* os) { *os << c.name; }

class ScriptedIntervals : public ::testing::TestWithParam<scripted_case> {};

TEST_P(ScriptedIntervals, AlarmFirstOnTheExpectedIntervalOrNever) {
  health_state state;
  long first_at = -1;
  health_test first = health_test::none;
  for (size_t i = 0; i < GetParam().script.size(); ++i) {
    const health_test alarm = observe_interval(state, GetParam().script[i]);
    if (alarm != health_test::none && first_at == -1) {
      first_at = static_cast<long>(i);
      first = alarm;
    }
  }
  EXPECT_EQ(health_test_name(first), std::string(health_test_name(GetParam().expected)));
  EXPECT_EQ(first_at, GetParam().first_alarm_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedIntervals,
    ::testing::Values(
        // jiffies: a clock stuck on one value; the run reaches 81 on the 81st.
        scripted_case{"constant_4000", repeat({4000}, 100000), health_test::repetition_count,
                      80},
        // A 4000 us tick grid where every 50th sleep spans two ticks: runs of
        // 49 pass, but 4000 fills 468 of the first window on its 477th.
        scripted_case{"tick_grid_4000", repeat(repeat({4000}, 49) + intervals{8000}, 100000),
                      health_test::adaptive_proportion, 476},
        // refined-jiffies: runs of 3 and a proportion of 3/4 pass; 512 in a
        // row within 1 us do not.
        scripted_case{"rhythm_4000_4001_three_to_one", repeat({4000, 4000, 4000, 4001}, 100000),
                      health_test::clock_jitter, 511},
        scripted_case{"two_alternating_values_1_us_apart", repeat({105, 106}, 100000),
                      health_test::clock_jitter, 511},
        scripted_case{"two_alternating_values_2_us_apart", repeat({105, 107}, 100000),
                      health_test::none, -1},
        scripted_case{"healthy_spread", healthy_spread(600000), health_test::none, -1},
        // The repetition count's boundary: 80 in a row pass, 81 alarm. (The
        // runs use values the spread never takes.)
        scripted_case{"run_of_80", repeat({4000}, 80) + healthy_spread(1000) +
                                       repeat({4001}, 80) + healthy_spread(1000),
                      health_test::none, -1},
        scripted_case{"run_of_81", healthy_spread(1000) + repeat({4000}, 81),
                      health_test::repetition_count, 1080},
        // The proportion's boundary: 467 of a window pass, 468 alarm.
        scripted_case{"proportion_467", proportion_window(467) + proportion_window(467),
                      health_test::none, -1},
        scripted_case{"proportion_468", proportion_window(467) + proportion_window(468),
                      health_test::adaptive_proportion, 512 + 511},
        // The jitter test's boundary: 511 within 1 us pass, 512 alarm; a
        // span of 2 us never alarms.
        scripted_case{"span_1_for_511", healthy_spread(700) + repeat({4000, 4001, 4001}, 511) +
                                            healthy_spread(700),
                      health_test::none, -1},
        scripted_case{"span_1_for_512", healthy_spread(700) + repeat({4000, 4001, 4001}, 512),
                      health_test::clock_jitter, 700 + 511},
        scripted_case{"span_2", healthy_spread(700) + repeat({4000, 4002, 4001}, 100000),
                      health_test::none, -1},
        // Any 512 in a row, not only aligned windows: a stretch starting at
        // interval 300 alarms on its last.
        scripted_case{"span_1_unaligned", healthy_spread(300) + repeat({4001, 4000, 4000}, 512),
                      health_test::clock_jitter, 300 + 511},
        // A clock drifting from 105/106 to 106/107: what still fits with 107
        // is the last 106 (a run of 1), so the stretch is 512 long after 511
        // more.
        scripted_case{"span_drifts", repeat({105, 106}, 400) + repeat({107, 106}, 511),
                      health_test::clock_jitter, 400 + 510},
        // The same after a run of 80 of 106: the restarted stretch keeps the
        // whole run, 80 + 432 = 512.
        scripted_case{"span_drifts_after_a_run", repeat({105, 106}, 100) + repeat({106}, 79) +
                                                     repeat({107, 106}, 1000),
                      health_test::clock_jitter, 179 + 431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HealthTests, TestStateCarriesOnSoARunAcrossAnyBoundaryIsCaught) {
  // Callers judge blocks, but the state knows nothing of them: 81 in a row
  // alarm however the stream is cut.
  health_state state;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(observe_interval(state, 4000), health_test::none);
  EXPECT_EQ(observe_interval(state, 4000), health_test::repetition_count);
  // Alarms go on while the fault lasts and stop when it does.
  EXPECT_EQ(observe_interval(state, 4000), health_test::repetition_count);
  EXPECT_EQ(observe_interval(state, 4100), health_test::none);
}

TEST(HealthTests, CountsStayBoundedOnAClockStuckForGood) {
  health_state state;
  for (int i = 0; i < 10000; ++i) observe_interval(state, 4000);
  EXPECT_EQ(observe_interval(state, 4000), health_test::repetition_count);
  EXPECT_EQ(state.repeats, kClockJitterWindow);
  EXPECT_EQ(state.span_length, kClockJitterWindow);
}

TEST(WholeMicroseconds, RecoverTheDifferenceOfTheTwoClockRecordsUpTo2To32Seconds) {
  // The readings are formed by the loop's own clock read from scripted
  // records, so the conversion meets exactly the doubles the loop sees.
  static timeval next_record;
  const auto saved = system_calls.read_wall_clock;
  system_calls.read_wall_clock = [](timeval* now) {
    *now = next_record;
    return 0;
  };
  uint32_t state = 99;
  long mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    const int64_t length_us = (state >> 3) % 10000000;
    // Epochs spread up to 2^32 s; the first thousand end right below it.
    const int64_t end_us = i < 1000 ? (int64_t{1} << 32) * 1000000 - 1 - 7 * i
                                    : static_cast<int64_t>(state) * 1000000 + (state >> 12) % 1000000;
    const int64_t start_us = end_us - length_us;
    next_record = {static_cast<time_t>(start_us / 1000000),
                   static_cast<suseconds_t>(start_us % 1000000)};
    const double start = current_time_seconds();
    next_record = {static_cast<time_t>(end_us / 1000000),
                   static_cast<suseconds_t>(end_us % 1000000)};
    const double end = current_time_seconds();
    if (whole_microseconds(end - start) != length_us) ++mismatches;
  }
  system_calls.read_wall_clock = saved;
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(whole_microseconds(-4e-6), -4);
  EXPECT_EQ(whole_microseconds(0.0), 0);
}

// The recorded traces of the sampling loop (tests/data/noise-traces/README.md
// says where each was taken), replayed through the tests. A block needs at
// least 40000 intervals (20000 kept pairs), so on a clock without jitter no
// stretch that long may pass without an alarm; on a healthy clock nothing
// may alarm at all.
struct trace_case {
  const char* file;
  bool healthy;
};

void PrintTo(const trace_case& c, std::ostream* os) { *os << c.file; }

class RecordedTrace : public ::testing::TestWithParam<trace_case> {};

TEST_P(RecordedTrace, HealthyClocksNeverAlarmAndTickClocksNeverPassABlock) {
  const std::string path = std::string(QUORVEND_TRACE_DIR) + "/" + GetParam().file;
  FILE* lines = popen(("gzip -dc '" + path + "'").c_str(), "r");
  ASSERT_NE(lines, nullptr);
  health_state state;
  long count = 0, alarms[4] = {}, quiet = 0, longest_quiet = 0;
  long long microseconds;
  while (fscanf(lines, "%lld", &microseconds) == 1) {
    ++count;
    const health_test alarm = observe_interval(state, microseconds);
    ++alarms[static_cast<int>(alarm)];
    quiet = alarm == health_test::none ? quiet + 1 : 0;
    longest_quiet = std::max(longest_quiet, quiet);
  }
  ASSERT_EQ(pclose(lines), 0) << "cannot read " << path;
  ASSERT_GT(count, 100000);
  std::cout << GetParam().file << ": " << count << " intervals; alarms: repetition count "
            << alarms[1] << ", adaptive proportion " << alarms[2] << ", clock jitter "
            << alarms[3] << "; longest stretch without one " << longest_quiet << "\n";
  if (GetParam().healthy) {
    EXPECT_EQ(alarms[0], count);
  } else {
    EXPECT_LT(longest_quiet, 40000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Traces, RecordedTrace,
    ::testing::Values(trace_case{"native-quiet.txt.gz", true},
                      trace_case{"native-loaded.txt.gz", true},
                      trace_case{"native-shared-host.txt.gz", true},
                      trace_case{"guest-default.txt.gz", true},
                      trace_case{"guest-hpet.txt.gz", true},
                      trace_case{"guest-acpi_pm.txt.gz", true},
                      trace_case{"guest-nohz-off.txt.gz", true},
                      trace_case{"guest-highres-off.txt.gz", true},
                      trace_case{"guest-jiffies.txt.gz", false},
                      trace_case{"guest-jiffies-lowres.txt.gz", false},
                      trace_case{"guest-no-hw-clock.txt.gz", false}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

}  // namespace

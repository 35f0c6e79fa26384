#include "health_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/random.h>
#include <sys/time.h>
#include <vector>

#include "jitter.h"
#include "recorded_traces.h"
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
  // The derivation is the publication's: for other min-entropies it gives
  // SP 800-90B's tables for alpha = 2^-20 (window 512, not binary).
  const struct {
    double bits;
    int repetition, proportion;
  } published[] = {{0.5, 41, 410}, {1, 21, 311}, {2, 11, 177}, {4, 6, 62}, {8, 4, 13}};
  for (const auto& row : published) {
    ASSERT_EQ(repetition_count_cutoff(row.bits), row.repetition) << row.bits;
    ASSERT_EQ(adaptive_proportion_cutoff(row.bits), row.proportion) << row.bits;
  }
  EXPECT_EQ(repetition_count_cutoff(0.25), kRepetitionCountCutoff);
  EXPECT_EQ(adaptive_proportion_cutoff(0.25), kAdaptiveProportionCutoff);
  // The proportion cutoff does not sit on a knife's edge of the arithmetic.
  const double p = std::exp2(-0.25);
  EXPECT_LT(binomial_upper_tail(kAdaptiveProportionWindow, p, kAdaptiveProportionCutoff),
            0.9 * kAlpha);
  EXPECT_GT(binomial_upper_tail(kAdaptiveProportionWindow, p, kAdaptiveProportionCutoff - 1),
            1.5 * kAlpha);
}

// The bit tests' budget: a fair bit stream alarms in at most one block of
// 20000 kept bits in 10^6.
const double kBlockFalseAlarms = 1e-6;
const int kBlockBits = 20000;

// P(a block alarms the bit repetition count with cutoff c), exactly, for a
// fair stream that has run for ever before the block: the run length at its
// start is k with probability 2^-k; each bit either extends the run or starts
// a new one, with probability 1/2 each.
double bit_repetition_block_alarm(int c) {
  std::vector<double> run(c, 0.0);  // run[k]: no alarm yet, run length k
  for (int k = 1; k < c; ++k) run[k] = std::ldexp(1.0, -k);
  double alarm = std::ldexp(1.0, -(c - 1));  // already at the cutoff
  for (int bit = 0; bit < kBlockBits; ++bit) {
    std::vector<double> next(c, 0.0);
    for (int k = 1; k < c; ++k) {
      next[1] += run[k] / 2;
      if (k + 1 == c) {
        alarm += run[k] / 2;
      } else {
        next[k + 1] += run[k] / 2;
      }
    }
    run = next;
  }
  return alarm;
}

// The smallest cutoff whose union bound, (blocks bits + 2) * 2^-c, is
// within the budget.
int bit_repetition_cutoff() {
  int c = 1;
  while ((kBlockBits + 2) * std::ldexp(1.0, -c) > kBlockFalseAlarms) ++c;
  return c;
}

// A block meets at most 21 windows of 1024 bits; each reaches c with
// probability P(X >= c - 1), X ~ Binomial(1023, 1/2).
double bit_proportion_block_bound(int c) {
  const int windows = (kBlockBits - 1) / kBitAdaptiveProportionWindow + 2;
  return windows * binomial_upper_tail(kBitAdaptiveProportionWindow - 1, 0.5, c - 1);
}

// 1 + CRITBINOM(1024, 2^-0.5, 1 - alpha): 0.5 bit of min-entropy per kept
// bit, the interval tests' alpha.
int bit_proportion_cutoff() {
  const double p = std::exp2(-0.5);
  int c = 1;
  while (binomial_upper_tail(kBitAdaptiveProportionWindow, p, c) > kAlpha) ++c;
  return c;
}

TEST(HealthTestCutoffs, BitTestsAlarmOnAFairStreamInAtMostOneBlockInAMillion) {
  EXPECT_EQ(bit_repetition_cutoff(), kBitRepetitionCountCutoff);
  // The exact figure agrees with the bound, and one less would exceed it.
  EXPECT_LE(bit_repetition_block_alarm(kBitRepetitionCountCutoff), kBlockFalseAlarms);
  EXPECT_GT(bit_repetition_block_alarm(kBitRepetitionCountCutoff - 1), kBlockFalseAlarms);
  EXPECT_NEAR(bit_repetition_block_alarm(kBitRepetitionCountCutoff),
              (kBlockBits + 2) * std::ldexp(1.0, -kBitRepetitionCountCutoff), 1e-9);
  EXPECT_EQ(bit_proportion_cutoff(), kBitAdaptiveProportionCutoff);
  EXPECT_LT(bit_proportion_block_bound(kBitAdaptiveProportionCutoff), 1e-40);
}

TEST(HealthTestCutoffs, ClockGridWindowKeepsAHealthyClockWithinAlpha) {
  // The smallest W with (2^31 - 1000) * 2^(-W/4) <= 2^-20, in logarithms.
  const double steps = std::log2(static_cast<double>(kClockGridLargestInterval -
                                                     kClockGridSmallestStep));
  int window = 1;
  while (steps - window * 0.25 > std::log2(kAlpha)) ++window;
  EXPECT_EQ(window, kClockGridWindow);
}

TEST(HealthTestNames, NameEachTestForMessages) {
  EXPECT_STREQ(health_test_name(health_test::none), "none");
  EXPECT_STREQ(health_test_name(health_test::repetition_count), "repetition count");
  EXPECT_STREQ(health_test_name(health_test::adaptive_proportion), "adaptive proportion");
  EXPECT_STREQ(health_test_name(health_test::clock_jitter), "clock jitter");
  EXPECT_STREQ(health_test_name(health_test::clock_grid), "clock grid");
  EXPECT_STREQ(health_test_name(health_test::bit_repetition_count), "bit repetition count");
  EXPECT_STREQ(health_test_name(health_test::bit_adaptive_proportion),
               "bit adaptive proportion");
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

// Multiples of step, 1 to 256 of them, pseudo-randomly; the multipliers of
// any two neighbours share no factor often enough to leave the grid.
intervals varying_ticks(int64_t step, size_t length) {
  intervals out;
  uint32_t state = 777;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    out.push_back(step * (1 + (state >> 24)));
  }
  return out;
}

intervals shifted(intervals values, int64_t by) {
  for (auto& v : values) v += by;
  return values;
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

// Feeds the script to the tests item by item through observe and checks
// which test alarmed first, and on which item (-1: none ever did).
template <typename Script, typename Observe>
void expect_first_alarm(const Script& script, health_test expected, long expected_at,
                        Observe observe) {
  health_state state;
  long first_at = -1;
  health_test first = health_test::none;
  for (size_t i = 0; i < script.size(); ++i) {
    const health_test alarm = observe(state, script[i]);
    if (alarm != health_test::none && first_at == -1) {
      first_at = static_cast<long>(i);
      first = alarm;
    }
  }
  EXPECT_EQ(health_test_name(first), std::string(health_test_name(expected)));
  EXPECT_EQ(first_at, expected_at);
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
  expect_first_alarm(
      GetParam().script, GetParam().expected, GetParam().first_alarm_at,
      [](health_state& state, auto interval) { return observe_interval(state, interval); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedIntervals,
    ::testing::Values(
        // jiffies: a clock stuck on one value; the run reaches 81 on the 81st.
        scripted_case{"constant_4000", repeat({4000}, 100000), health_test::repetition_count,
                      80},
        // A 4000 us tick grid where every 50th sleep spans two ticks: runs of
        // 49 pass, and the grid alarms on the 204th, before 4000 fills 468
        // of the first window on its 477th.
        scripted_case{"tick_grid_4000", repeat(repeat({4000}, 49) + intervals{8000}, 100000),
                      health_test::clock_grid, 203},
        // jiffies under -icount: 1 to 256 ticks of 4000 us per sleep. No
        // run, no proportion, no stretch without jitter; only the grid.
        scripted_case{"varying_ticks_4000", varying_ticks(4000, 100000), health_test::clock_grid,
                      203},
        // The grid's boundary: 203 on one grid pass, 204 alarm; a step of
        // 999 us never alarms; 0 lies on every grid; a negative interval
        // (the clock set back) breaks the stretch.
        scripted_case{"grid_203", healthy_spread(300) + varying_ticks(1000, 203) +
                                      healthy_spread(300) + varying_ticks(1000, 203),
                      health_test::none, -1},
        scripted_case{"grid_204", healthy_spread(300) + varying_ticks(1000, 204),
                      health_test::clock_grid, 300 + 203},
        scripted_case{"grid_of_999", varying_ticks(999, 100000), health_test::none, -1},
        scripted_case{"grid_with_zeros", repeat({0, 4000, 8000, 0, 12000}, 100000),
                      health_test::clock_grid, 203},
        scripted_case{"grid_broken_by_a_negative",
                      varying_ticks(4000, 150) + intervals{-4000} + varying_ticks(4000, 150) +
                          healthy_spread(10),
                      health_test::none, -1},
        // A fine clock whose sleeps end on a 4 ms tick: around 4000, spread
        // over tens of microseconds.
        scripted_case{"around_4000", shifted(healthy_spread(600000), 3930), health_test::none,
                      -1},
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

// Scripted kept bits.
using bits = std::vector<int>;

bits repeat_bits(int value, size_t length) { return bits(length, value); }

bits operator+(bits a, const bits& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Alternating pairs 0, 0, 1, 1, ...: fair, runs of 2, each window's first
// bit exactly half.
bits fair_pattern(size_t length) {
  bits out;
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<int>((i / 2) % 2));
  return out;
}

// A run of exactly `length` bits `value` amid bits that alternate, so that
// it cannot merge with a neighbour: 100 alternating bits (the last a 1),
// the other value, the run, the other value, 3000 alternating bits.
bits planted_run(int value, size_t length) {
  bits alternating(3000);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = static_cast<int>(i % 2);
  const bits before(alternating.begin(), alternating.begin() + 100);
  return before + bits{1 - value} + repeat_bits(value, length) + bits{1 - value} + alternating;
}

// One window of 1024 bits whose first bit is 1 and holds `ones` ones in all,
// the zeros spread so that no run comes near the cutoff.
bits proportion_bit_window(int ones) {
  bits window(1024, 1);
  const int zeros = 1024 - ones;
  for (int k = 0; k < zeros; ++k) window[1 + k * 1023 / zeros] = 0;
  return window;
}

struct bit_case {
  const char* name;
  bits script;
  health_test expected;
  long first_alarm_at;
};

void PrintTo(const bit_case& c, std::ostream* os) { *os << c.name; }

class ScriptedBits : public ::testing::TestWithParam<bit_case> {};

TEST_P(ScriptedBits, AlarmFirstOnTheExpectedBitOrNever) {
  expect_first_alarm(
      GetParam().script, GetParam().expected, GetParam().first_alarm_at,
      [](health_state& state, auto bit) { return observe_bit(state, bit != 0); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedBits,
    ::testing::Values(
        bit_case{"fair_pattern", fair_pattern(1000000), health_test::none, -1},
        // A run at the cutoff and one below it, of ones and of zeros.
        bit_case{"run_of_34_ones", planted_run(1, 34), health_test::none, -1},
        bit_case{"run_of_35_ones", planted_run(1, 35), health_test::bit_repetition_count,
                 100 + 1 + 34},
        bit_case{"run_of_34_zeros", planted_run(0, 34), health_test::none, -1},
        bit_case{"run_of_35_zeros", planted_run(0, 35), health_test::bit_repetition_count,
                 100 + 1 + 34},
        // Every bit the same: the run first, the proportion later.
        bit_case{"constant", repeat_bits(1, 5000), health_test::bit_repetition_count, 34},
        // A biased window: 792 of 1024 pass, 793 alarm on the 793rd one.
        bit_case{"proportion_792", proportion_bit_window(792) + proportion_bit_window(792),
                 health_test::none, -1},
        // Windows of 61 % for one value, as guests' clocks give, pass.
        bit_case{"proportion_629_as_in_guests",
                 proportion_bit_window(629) + proportion_bit_window(629), health_test::none, -1},
        bit_case{"proportion_793", proportion_bit_window(792) + proportion_bit_window(793),
                 health_test::bit_adaptive_proportion, 1024 + 1023},
        // A bias toward the window's first bit whatever it is: 0 here.
        bit_case{"proportion_793_zeros", fair_pattern(1024) + [] {
                   bits w = proportion_bit_window(793);
                   for (int& b : w) b = 1 - b;
                   return w;
                 }(),
                 health_test::bit_adaptive_proportion, 1024 + 1023}),
    [](const auto& info) { return std::string(info.param.name); });

// Bits from getrandom, the fair stream the bit cutoffs are calibrated for:
// 100 blocks, of which one alarms with probability below 10^-4.
TEST(HealthTests, AFairStreamFromGetrandomPassesTheBitTests) {
  health_state state;
  long alarms = 0;
  int longest = 0;
  unsigned char buffer[2500];
  for (int block = 0; block < 100; ++block) {
    ASSERT_EQ(getrandom(buffer, sizeof buffer, 0), static_cast<ssize_t>(sizeof buffer));
    for (unsigned char byte : buffer)
      for (int i = 7; i >= 0; --i) {
        alarms += observe_bit(state, (byte >> i) & 1) != health_test::none;
        longest = std::max(longest, state.bit_repeats);
      }
  }
  EXPECT_EQ(alarms, 0);
  EXPECT_LT(longest, kBitRepetitionCountCutoff);
}

TEST(HealthTests, BitAndIntervalTestsKeepApartInTheState) {
  // A run of the same interval says nothing about the bits, and the bits'
  // run nothing about the intervals.
  health_state state;
  for (int i = 0; i < 200; ++i) observe_interval(state, 100 + i % 7);
  for (int i = 0; i < 34; ++i) EXPECT_EQ(observe_bit(state, true), health_test::none);
  EXPECT_EQ(observe_interval(state, 100), health_test::none);
  EXPECT_EQ(observe_bit(state, true), health_test::bit_repetition_count);
  EXPECT_EQ(observe_bit(state, false), health_test::none);
}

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
  EXPECT_EQ(state.grid_length, kClockGridWindow);
  for (int i = 0; i < 100000; ++i) observe_bit(state, true);
  EXPECT_EQ(observe_bit(state, true), health_test::bit_repetition_count);
  EXPECT_EQ(state.bit_repeats, kBitAdaptiveProportionWindow);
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
// stretch that long may pass without an alarm; on a healthy clock no
// interval test may alarm at all. The bits are kept from the pairs as the
// loop keeps them (a trace in whole microseconds loses the pairs whose
// sleeps lasted the same whole microseconds; see the README), and the bit
// tests alarm exactly on the traces whose bits run long or lean to one side.
class RecordedTrace : public ::testing::TestWithParam<recorded_trace> {};

TEST_P(RecordedTrace, HealthyClocksNeverAlarmAndTickClocksNeverPassABlock) {
  const std::string path = std::string(QUORVEND_TRACE_DIR) + "/" + GetParam().name + ".txt.gz";
  FILE* lines = popen(("gzip -dc '" + path + "'").c_str(), "r");
  ASSERT_NE(lines, nullptr);
  health_state state;
  constexpr int kTests = static_cast<int>(health_test::bit_adaptive_proportion) + 1;
  long count = 0, alarms[kTests] = {}, quiet = 0, longest_quiet = 0, kept = 0, bit_alarms = 0;
  double microseconds, first = 0;
  while (fscanf(lines, "%lf", &microseconds) == 1) {
    const health_test alarm = observe_interval(state, whole_microseconds(microseconds / 1e6));
    ++alarms[static_cast<int>(alarm)];
    quiet = alarm == health_test::none ? quiet + 1 : 0;
    longest_quiet = std::max(longest_quiet, quiet);
    if (count++ % 2 == 0) {
      first = microseconds;
    } else if (first != microseconds) {
      ++kept;
      const health_test bit_alarm = observe_bit(state, first > microseconds);
      ++alarms[static_cast<int>(bit_alarm)];
      bit_alarms += bit_alarm != health_test::none;
    }
  }
  ASSERT_EQ(pclose(lines), 0) << "cannot read " << path;
  ASSERT_GT(count, 100000);
  std::cout << GetParam().name << ": " << count << " intervals; alarms:";
  for (int t = 1; t < kTests; ++t)
    std::cout << (t > 1 ? "," : "") << " " << health_test_name(static_cast<health_test>(t))
              << " " << alarms[t];
  std::cout << "; longest stretch without an interval alarm " << longest_quiet << "; " << kept
            << " kept bits\n";
  if (GetParam().intervals_healthy) {
    EXPECT_EQ(quiet, count);
  } else {
    EXPECT_LT(longest_quiet, 40000);
  }
  if (GetParam().bits_healthy) {
    EXPECT_EQ(bit_alarms, 0);
  } else {
    EXPECT_GT(bit_alarms, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Traces, RecordedTrace, ::testing::ValuesIn(recorded_traces()),
                         [](const auto& info) { return recorded_trace_test_name(info.param); });

}  // namespace

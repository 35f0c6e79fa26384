#include "health_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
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

// The bit repetition count's budget: a fair bit stream alarms in at most
// one block of 20000 kept bits in 10^6.
const double kBlockFalseAlarms = 1e-6;
const int kBlockBits = 20000;

// P(a block alarms the bit repetition count with cutoff c), exactly, for
// bits from a two-state chain that has run for ever before the block: a bit
// is followed by the same value with probability stay[value]. Fair bits
// have stay = {1/2, 1/2}; independent bits that are a 1 with probability p,
// {1 - p, p}. The chain is stationary and, having two states, reversible: a
// run of value v is at least k long at the block's start with probability
// share[v] stay[v]^(k-1), and exactly k long with share[w] (1 - stay[w])
// stay[v]^(k-1), w the other value. A run already at the cutoff counts as an
// alarm; each bit then extends the run or starts one of the other value.
double bit_repetition_block_alarm(int c, const double (&stay)[2]) {
  const double share[2] = {(1 - stay[1]) / (2 - stay[0] - stay[1]),
                           (1 - stay[0]) / (2 - stay[0] - stay[1])};
  std::vector<double> run[2] = {std::vector<double>(c, 0.0), std::vector<double>(c, 0.0)};
  double alarm = 0;
  for (int v = 0; v < 2; ++v) {
    for (int k = 1; k < c; ++k) run[v][k] = share[1 - v] * (1 - stay[1 - v]) * std::pow(stay[v], k - 1);
    alarm += share[v] * std::pow(stay[v], c - 1);
  }
  for (int bit = 0; bit < kBlockBits; ++bit) {
    std::vector<double> next[2] = {std::vector<double>(c, 0.0), std::vector<double>(c, 0.0)};
    for (int v = 0; v < 2; ++v)
      for (int k = 1; k < c; ++k) {
        next[1 - v][1] += run[v][k] * (1 - stay[v]);
        if (k + 1 == c) {
          alarm += run[v][k] * stay[v];
        } else {
          next[v][k + 1] += run[v][k] * stay[v];
        }
      }
    run[0] = next[0];
    run[1] = next[1];
  }
  return alarm;
}

const double kFair[2] = {0.5, 0.5};

// The smallest cutoff whose union bound, (blocks bits + 2) * 2^-c, is
// within the budget.
int bit_repetition_cutoff() {
  int c = 1;
  while ((kBlockBits + 2) * std::ldexp(1.0, -c) > kBlockFalseAlarms) ++c;
  return c;
}

// 1 + CRITBINOM(20000, 2^-0.75, 1 - alpha): the counting bit tests' cutoff,
// for 0.75 bit of min-entropy per kept bit and the interval tests' alpha.
int bit_count_cutoff() {
  const double p = std::exp2(-kBitTestMinEntropy);
  int c = static_cast<int>(kBitAdaptiveProportionWindow * p);  // the tail is near 1/2 there
  while (binomial_upper_tail(kBitAdaptiveProportionWindow, p, c) > kAlpha) ++c;
  return c;
}

// P(a block alarms a counting test) when each of its 20000 outcomes (a bit
// being 1, or equal to the one before) comes independently with
// probability p: either outcome reaches the cutoff.
double bit_count_block_alarm(double p) {
  const int w = kBitAdaptiveProportionWindow, c = kBitAdaptiveProportionCutoff;
  return binomial_upper_tail(w, p, c) + binomial_upper_tail(w, 1 - p, c);
}

// P(a block passes it): neither outcome reaches the cutoff, at most that
// neither count does, summed from the small side so that it can be tiny.
double bit_count_block_pass_bound(double p) {
  const int w = kBitAdaptiveProportionWindow, c = kBitAdaptiveProportionCutoff;
  return binomial_upper_tail(w, 1 - std::max(p, 1 - p), w - c + 1);
}

TEST(HealthTestCutoffs, BitRepetitionCountAlarmsOnAFairStreamInAtMostOneBlockInAMillion) {
  EXPECT_EQ(bit_repetition_cutoff(), kBitRepetitionCountCutoff);
  // The exact figure agrees with the bound, and one less would exceed it.
  EXPECT_LE(bit_repetition_block_alarm(kBitRepetitionCountCutoff, kFair), kBlockFalseAlarms);
  EXPECT_GT(bit_repetition_block_alarm(kBitRepetitionCountCutoff - 1, kFair), kBlockFalseAlarms);
  EXPECT_NEAR(bit_repetition_block_alarm(kBitRepetitionCountCutoff, kFair),
              (kBlockBits + 2) * std::ldexp(1.0, -kBitRepetitionCountCutoff), 1e-9);
  // At the margins of healthy bits, as documented: a 1 with probability
  // 0.54, equal to the one before with 0.56, both at once (the chain that
  // stays on 1 with 0.5926 and on 0 with 0.5218 has 54 % ones and 56 %
  // repeats).
  const double independent_54[2] = {0.46, 0.54}, repeating_56[2] = {0.56, 0.56},
               both[2] = {0.5218, 0.5926};
  EXPECT_NEAR(bit_repetition_block_alarm(kBitRepetitionCountCutoff, independent_54), 4.0e-6,
              0.1e-6);
  EXPECT_NEAR(bit_repetition_block_alarm(kBitRepetitionCountCutoff, repeating_56), 2.4e-5,
              0.1e-5);
  EXPECT_NEAR(bit_repetition_block_alarm(kBitRepetitionCountCutoff, both), 8.4e-5, 0.1e-5);
}

TEST(HealthTestCutoffs, CountingBitTestsAreDerivedFor075BitPerKeptBit) {
  EXPECT_EQ(bit_count_cutoff(), kBitAdaptiveProportionCutoff);
  EXPECT_EQ(kBitSerialCorrelationCutoff, kBitAdaptiveProportionCutoff);
  EXPECT_EQ(kBitSerialCorrelationWindow, kBlockBits);
  // Not on a knife's edge of the arithmetic.
  const double p = std::exp2(-kBitTestMinEntropy);
  EXPECT_NEAR(binomial_upper_tail(kBlockBits, p, kBitAdaptiveProportionCutoff), 9.25e-7, 0.01e-7);
  EXPECT_NEAR(binomial_upper_tail(kBlockBits, p, kBitAdaptiveProportionCutoff - 1), 9.93e-7,
              0.01e-7);
  // Fair bits, and those whose repeats are fair: below 10^-217 a block.
  EXPECT_LT(bit_count_block_alarm(0.5), 1e-217);
  EXPECT_GT(bit_count_block_alarm(0.5), 0);
  // The table of the header: healthy bits pass, the zone between goes
  // over within a few hundredths...
  const struct {
    double q, alarm, within;
  } alarms[] = {{0.54, 7e-92, 1e-92}, {0.56, 8e-49, 1e-49}, {0.58, 2e-19, 0.3e-19},
                {0.59, 6e-10, 0.5e-10}, {0.60, 6.5e-4, 0.05e-4}, {0.61, 0.37, 0.005},
                {0.62, 0.995, 0.0005}};
  for (const auto& row : alarms) {
    EXPECT_NEAR(bit_count_block_alarm(row.q), row.alarm, row.within) << row.q;
    EXPECT_NEAR(bit_count_block_alarm(1 - row.q), row.alarm, row.within) << row.q;
  }
  // ...and beyond it blocks almost never pass, on either side.
  EXPECT_LT(bit_count_block_pass_bound(0.63), 2e-8);
  EXPECT_LT(bit_count_block_pass_bound(0.65), 1.4e-30);
  EXPECT_LT(bit_count_block_pass_bound(0.35), 1.4e-30);
  EXPECT_LT(bit_count_block_pass_bound(0.30), 1e-150);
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

// A fixed generator for the scripts below.
uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// One window of the counting tests: `ones` ones among its 20000 bits in a
// shuffled order (fixed by the seed), so that runs stay short and about as
// many bits repeat the one before as chance gives.
bits shuffled_window(int ones, uint32_t seed) {
  bits window(kBitAdaptiveProportionWindow, 0);
  for (int i = 0; i < ones; ++i) window[i] = 1;
  for (size_t i = window.size() - 1; i > 0; --i)
    std::swap(window[i], window[next_random(seed) % (i + 1)]);
  return window;
}

// One window that follows bits and whose 20000 bits equal the bit before
// them exactly `same` times, in a shuffled order.
bits repeating_window(const bits& before, int same, uint32_t seed) {
  const bits equal = shuffled_window(same, seed);
  bits out = before;
  for (int e : equal) out.push_back(e ? out.back() : 1 - out.back());
  return bits(out.begin() + static_cast<long>(before.size()), out.end());
}

// Where, from `from` on, the n-th item that satisfies `counts` lies.
template <typename Counts>
long nth_at(const bits& script, size_t from, int n, Counts counts) {
  for (size_t i = from; i < script.size(); ++i)
    if (counts(script, i) && --n == 0) return static_cast<long>(i);
  return -1;
}

bool is_one(const bits& b, size_t i) { return b[i] == 1; }
bool is_zero(const bits& b, size_t i) { return b[i] == 0; }
bool repeats(const bits& b, size_t i) { return i > 0 && b[i] == b[i - 1]; }
bool changes(const bits& b, size_t i) { return i > 0 && b[i] != b[i - 1]; }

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
        // The counts of a block: 12222 of one value pass, in every block;
        // 12223 alarm on the 12223th, of ones or of zeros.
        bit_case{"ones_12222", shuffled_window(12222, 1) + shuffled_window(12222, 2),
                 health_test::none, -1},
        [] {
          const bits b = shuffled_window(10000, 1) + shuffled_window(12223, 2);
          return bit_case{"ones_12223", b, health_test::bit_adaptive_proportion,
                          nth_at(b, 20000, 12223, is_one)};
        }(),
        [] {
          const bits b = shuffled_window(10000, 1) + shuffled_window(20000 - 12223, 3);
          return bit_case{"zeros_12223", b, health_test::bit_adaptive_proportion,
                          nth_at(b, 20000, 12223, is_zero)};
        }(),
        // Counts start afresh with each block: 12000 ones in each of three.
        bit_case{"ones_12000_in_each_block",
                 shuffled_window(12000, 4) + shuffled_window(12000, 5) + shuffled_window(12000, 6),
                 health_test::none, -1},
        // Bits equal to the one before 12222 times in a block pass; 12223
        // alarm, and so do 12223 changes. The first bit of a block is
        // compared with the last of the block before.
        [] {
          const bits first = shuffled_window(10000, 7);
          return bit_case{"repeats_12222", first + repeating_window(first, 12222, 8),
                          health_test::none, -1};
        }(),
        [] {
          const bits first = shuffled_window(10000, 7);
          const bits b = first + repeating_window(first, 12223, 8);
          return bit_case{"repeats_12223", b, health_test::bit_serial_correlation,
                          nth_at(b, 20000, 12223, repeats)};
        }(),
        [] {
          const bits first = shuffled_window(10000, 7);
          const bits b = first + repeating_window(first, 20000 - 12223, 9);
          return bit_case{"changes_12223", b, health_test::bit_serial_correlation,
                          nth_at(b, 20000, 12223, changes)};
        }()),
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
  constexpr int kTests = static_cast<int>(kLastHealthTest) + 1;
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

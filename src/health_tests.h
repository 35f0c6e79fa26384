#ifndef QUORVEND_HEALTH_TESTS_H
#define QUORVEND_HEALTH_TESTS_H

// Continuous health tests on the measured sleep intervals, in whole
// microseconds. A clock that advances in ticks makes every sleep end on the
// next tick: the intervals are then all the same (or a fixed rhythm of two
// neighbouring values), and the bits built from them only echo the rounding
// of the absolute clock reading, which an observer who knows one reading can
// reproduce. The byte-frequency estimate of a block cannot see that; these
// tests can, and a block during which one of them alarmed is credited 0.
//
// The cutoffs assume at least 0.25 bit of min-entropy per interval and a
// false-alarm probability of alpha = 2^-20 per test and sample, following
// NIST SP 800-90B section 4.4. 0.25 bit sits well below what healthy clocks
// give this loop: on the recorded traces (tests/data/noise-traces/) the
// lowest min-entropy estimate per interval of a healthy clock is 0.47 bit
// (SP 800-90B's t-tuple estimate, 6.3.5, natively with all other cores
// busy; its most-common-value estimate there is 1.33 bit), while cutoffs
// derived from 1 bit per interval (repetition 21, proportion 311) would alarm
// on most blocks of a quiet, healthy machine, whose intervals come in runs of
// up to 32 identical values (41 under load) with the 1 ns timer slack.

#include <cstdint>

// The tests, for the verdict and for messages. none: no alarm.
enum class health_test : uint8_t { none, repetition_count, adaptive_proportion, clock_jitter };

// The test's name as messages print it: "repetition count", "adaptive
// proportion", "clock jitter"; "none" for health_test::none.
const char* health_test_name(health_test test);

// SP 800-90B 4.4.1: alarm when one interval value occurs this many times in
// a row. C = 1 + ceil(-log2(alpha) / H) = 1 + ceil(20 / 0.25) = 81.
inline constexpr int kRepetitionCountCutoff = 81;

// SP 800-90B 4.4.2, for samples that are not binary: consecutive,
// non-overlapping windows of 512 intervals; alarm when the window's first
// value occurs this many times in it (itself included).
// C = 1 + CRITBINOM(512, 2^-H, 1 - alpha), the smallest C with
// P(X >= C) <= alpha for X ~ Binomial(512, 2^-0.25): P(X >= 468) = 7.92e-7
// and P(X >= 467) = 1.59e-6, around alpha = 9.54e-7, so C = 468. Computed
// exactly (binomial tail in 60-digit arithmetic); the unit test recomputes
// it. The same formula gives the publication's table: 410 for H = 0.5, 311
// for 1, 177 for 2, 62 for 4, 13 for 8.
inline constexpr int kAdaptiveProportionWindow = 512;
inline constexpr int kAdaptiveProportionCutoff = 468;

// The clock moves with jitter at all: alarm when 512 consecutive intervals,
// any 512 and not only those of fixed windows, lie within 1 microsecond of
// each other. A tick clock gives exactly that (all 4000, or 4000 and 4001 in
// a 3:1 rhythm whose runs are too short for the repetition test and whose
// proportion, 3/4, too low for the proportion test); the longest such stretch
// on a healthy trace is 127 intervals.
inline constexpr int kClockJitterWindow = 512;
inline constexpr int64_t kClockJitterSpanMicroseconds = 1;

// The tests' memory: fixed size, no allocation. Zero-initialised state is
// the start: nothing observed yet. The tests are continuous: the state
// carries on over the whole stream of intervals, across blocks, so that a
// run or a jitter-free stretch is caught wherever block boundaries fall.
struct health_state {
  // The previous interval and how often it has occurred in a row (capped at
  // kClockJitterWindow, enough for both tests that read it).
  int64_t last = 0;
  int repeats = 0;
  // The adaptive proportion window: its first value, how often that value
  // occurred in the window, and how many intervals the window holds so far.
  int64_t reference = 0;
  int reference_count = 0;
  int window_filled = 0;
  // The longest run of recent consecutive intervals whose values all lie
  // within kClockJitterSpanMicroseconds of each other: its smallest and
  // largest value and its length (capped at kClockJitterWindow).
  int64_t span_low = 0;
  int64_t span_high = 0;
  int span_length = 0;
};

// Runs every test on one interval. Returns the test that alarmed on it, the
// first in the order of the enumeration when several did, or
// health_test::none.
health_test observe_interval(health_state& state, int64_t microseconds);

// Whether test is failing after the interval last observed: its count has
// reached its cutoff. observe_interval names only the first of several
// failing tests; tallies of each test's own alarms read this.
bool test_in_alarm(const health_state& state, health_test test);

// An interval from the collection loop (the difference of two absolute
// wall-clock readings, each a double) as the whole microseconds between the
// two gettimeofday records. Each reading t is rounded to a double near the
// epoch time: below 2^32 s its error is at most half an ulp of 2^-21 s, about
// 0.24 us, and the subtraction of two such neighbours is exact, so the
// interval is within 0.48 us of the true difference, which is a whole number
// of microseconds; rounding to the nearest integer recovers it exactly.
int64_t whole_microseconds(double interval_seconds);

#endif

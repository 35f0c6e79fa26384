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

// The tests, for the verdict and for messages. none: no alarm. The first
// four judge the measured intervals, the last two the bits kept from them.
enum class health_test : uint8_t {
  none,
  repetition_count,
  adaptive_proportion,
  clock_jitter,
  clock_grid,
  bit_repetition_count,
  bit_adaptive_proportion,
};

// The test's name as messages print it: "repetition count", "adaptive
// proportion", "clock jitter", "clock grid", "bit repetition count", "bit
// adaptive proportion"; "none" for health_test::none.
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

// The clock reads in coarse steps: alarm when 204 consecutive intervals are
// all multiples of one step of 1000 us or more (0 counts as a multiple). A
// tick clock whose ticks per sleep vary (jiffies under qemu's -icount: 1 to
// 256 ticks of 4000 us) passes the three tests above, since its intervals
// differ by whole ticks; this test does not care how they differ.
//
// Cutoff, with the same discipline as above: on a healthy clock an interval
// falls on any given grid of 1000 us or more with probability at most
// 2^-0.25 (the floor of 0.25 bit per interval, spent on the one question
// "on the grid or not"), whatever came before. Only intervals below 2^31 us
// (about 36 minutes) can sit on a common grid here (a longer or negative one
// breaks the stretch), so the step lies in [1000, 2^31), and the chance that
// some step fits all of W intervals is at most
// (2^31 - 1000) * 2^(-W/4). The smallest W that makes this at most
// alpha = 2^-20 is 204 (2^31 * 2^-51 = 2^-20; the unit test recomputes it).
// A healthy clock is nowhere near it: fine clocks measure about 100 us, below
// any step of 1000 us, and a fine clock whose sleeps end on a 4 ms tick
// (highres=off) spreads over tens of microseconds around 4000.
inline constexpr int kClockGridWindow = 204;
inline constexpr int64_t kClockGridSmallestStep = 1000;
inline constexpr int64_t kClockGridLargestInterval = int64_t{1} << 31;

// The bits kept from the intervals (1 when the first interval of an
// unequal pair is the longer) are what the kernel is credited for, and the
// interval tests cannot see their order: under load the first sleep of each
// pair can be the longer one for hundreds of pairs in a row while both keep
// varying. Two tests watch the bits themselves, calibrated so that a fair
// bit stream (independent bits, each 1 with probability 1/2) alarms in at
// most one block of 20000 bits in 10^6, which the unit test checks exactly.
//
// Repetition count on the bits: alarm when one bit value comes this many
// times in a row. In a fair stream a run reaches length C at a given bit with
// probability 2^-C (the C - 1 bits before it equal to it, the one before
// those different), and a run already C long when a block starts with
// probability below 2^-(C-1); so a block alarms with probability at most
// (20000 + 2) * 2^-C: 5.8e-7 for C = 35, 1.16e-6 for 34 (an exact computation
// over the run length gives the same to three digits).
inline constexpr int kBitRepetitionCountCutoff = 35;

// Adaptive proportion on the bits: consecutive, non-overlapping windows of
// 1024 kept bits; alarm when the window's first bit value occurs this many
// times in it (itself included). Derived as the interval tests are, for a
// source that still gives 0.5 bit of min-entropy per kept bit (its more
// common value a share of 2^-0.5, 70.7 %) and alpha = 2^-20:
// C = 1 + CRITBINOM(1024, 2^-0.5, 1 - alpha) = 793, a share of 77.4 %.
// A healthy but slightly biased clock must pass: in qemu guests windows of
// 1024 kept bits reach 608 to 629 for one value (59 to 61 %, still 0.7 bit
// of min-entropy per bit), and the cutoff for a fair stream alone (599 for
// one false alarm in 10^6 blocks) failed about one guest boot's first block
// in ten. For a fair stream a block (at most 21 windows) now alarms with a
// probability below 10^-40.
inline constexpr int kBitAdaptiveProportionWindow = 1024;
inline constexpr int kBitAdaptiveProportionCutoff = 793;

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
  // The longest recent stretch of intervals on one grid of at least
  // kClockGridSmallestStep: the step (the stretch's greatest common divisor;
  // 0 while it holds only zeros) and its length (capped at the window).
  int64_t grid_step = 0;
  int grid_length = 0;
  // The kept bits: the previous one and its run (capped at the bit window),
  // and the bit adaptive proportion window, as for the intervals.
  uint8_t bit_last = 0;
  int bit_repeats = 0;
  uint8_t bit_reference = 0;
  int bit_reference_count = 0;
  int bit_window_filled = 0;
};

// Runs every interval test on one interval. Returns the test that alarmed on
// it, the first in the order of the enumeration when several did, or
// health_test::none.
health_test observe_interval(health_state& state, int64_t microseconds);

// Runs the bit tests on one kept bit (0 or 1), likewise.
health_test observe_bit(health_state& state, bool bit);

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

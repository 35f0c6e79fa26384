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
// four judge the measured intervals, the last three the bits kept from them.
enum class health_test : uint8_t {
  none,
  repetition_count,
  adaptive_proportion,
  clock_jitter,
  clock_grid,
  bit_repetition_count,
  bit_adaptive_proportion,
  bit_serial_correlation,
};

// The last test of the enumeration, for loops over every test.
inline constexpr health_test kLastHealthTest = health_test::bit_serial_correlation;

// The test's name as messages print it: "repetition count", "adaptive
// proportion", "clock jitter", "clock grid", "bit repetition count", "bit
// adaptive proportion", "bit serial correlation"; "none" for
// health_test::none.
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
// varying, and in virtual machines whose host processor idles the bits come
// in stretches that lean to one value or repeat the one before. Three tests
// watch the bits themselves.
//
// What they vouch for is the credit. A block's credit, the byte-frequency
// estimate, claims about 0.99 bit per kept bit (19,350 to 19,850 bits for
// 20,000 on healthy clocks), and it stays that high for bits that hold far
// less: it barely moves when the bits lean 60:40 to one value or repeat the
// one before 80 times in 100. The two counting tests below are derived, as
// SP 800-90B 4.4.2 derives the adaptive proportion cutoff, for a source that
// holds kBitTestMinEntropy = 0.75 bit of min-entropy per kept bit: the claim
// less a margin of 0.24 bit, so that the more common outcome has a share of
// at most 2^-0.75 = 59.46 %. The margin is what healthy clocks need: natively
// here, 340 blocks of four to six samplers at once gave bits equal to the one
// before 40.6 to 58.1 % of the time (Markov estimate down to 0.75 bit a bit)
// and a 1 49.6 to 52.1 % of the time; the recorded traces' guests up to
// 56.4 % for one value.
//
// Both count over the whole block: a window of 20000 kept bits, which the
// collection loop's blocks fill exactly, so that the verdict is on the bits
// the credit is for, and the counts' spread is smallest (one standard
// deviation is 0.35 % of the block). Alarm when either outcome reaches the
// cutoff; the count only grows, so that is the same as its total reaching
// it, and it is raised at once. C = 1 + CRITBINOM(20000, 2^-0.75, 1 - alpha)
// = 12223 (61.1 %), the smallest C with P(X >= C) <= alpha = 2^-20 for
// X ~ Binomial(20000, 2^-0.75): P(X >= 12223) = 9.25e-7 and
// P(X >= 12222) = 9.93e-7, around alpha = 9.54e-7. A source of exactly 0.75
// bit per bit alarms in at most 2^-20 of its blocks; fair bits in below
// 10^-217 (both outcomes: 2 P(Binomial(20000, 1/2) >= 12223)). A block whose
// bits are each a 1 (or equal to the one before) with probability q alarms:
//   q      0.54     0.56     0.58     0.59     0.60     0.61  0.62   0.63        0.65
//   alarm  7e-92    8e-49    2e-19    6e-10    6.5e-4   37 %  99.5 % 1 - 2e-8    1 - 1e-30
// and the same for 1 - q. So bits from 0.41 to 0.59 pass but for a chance
// below 10^-9 a block, from 0.63 or 0.37 on they fail but for one below
// 10^-7, and at 0.65 or 0.35 and beyond one block in 10^30 passes. The unit
// test recomputes each figure.
inline constexpr double kBitTestMinEntropy = 0.75;
inline constexpr int kBitAdaptiveProportionWindow = 20000;
inline constexpr int kBitAdaptiveProportionCutoff = 12223;

// Repetition count on the bits: alarm when one bit value comes this many
// times in a row. It sees what the counts over a block cannot: runs that
// leave the shares alone (the first sleep of a pair the longer one for
// dozens of pairs under load, then the shorter). Derived for the claim
// itself, a fair stream: a run reaches length C at a given bit with
// probability 2^-C (the C - 1 bits before it equal to it, the one before
// those different), and a run already C long when a block starts with
// probability below 2^-(C-1); so a block alarms with probability at most
// (20000 + 2) * 2^-C: 5.8e-7 for C = 35, 1.16e-6 for 34 (an exact
// computation over the run length gives the same to three digits). Bits
// at the margin alarm more often, computed the same way over a two-state
// chain: 4.0e-6 a block for independent bits that are a 1 with probability
// 0.54, 2.4e-5 for bits equal to the one before with probability 0.56, and
// 8.4e-5 for both at once (1 with 0.54, equal with 0.56). Derived for 0.75
// bit per bit and a block instead, the cutoff would be 47 and would let
// through the runs of 35 to 46 bits recorded on busy machines.
inline constexpr int kBitRepetitionCountCutoff = 35;

// Serial correlation on the bits: in the same windows of 20000 kept bits,
// how many equal the bit before them (the first bit of a window is compared
// with the last of the window before; the very first bit with nothing), and
// how many differ from it; alarm when either reaches the cutoff. For bits
// that are equal to the one before with probability r, pair after pair (a
// symmetric two-state chain), those comparisons are independent, each equal
// with probability r, and a chain whose min-entropy rate is 0.75 bit has
// max(r, 1 - r) = 2^-0.75: the same binomial and the same cutoff as above.
inline constexpr int kBitSerialCorrelationWindow = kBitAdaptiveProportionWindow;
inline constexpr int kBitSerialCorrelationCutoff = kBitAdaptiveProportionCutoff;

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
  // and the window of the two counting tests: how many bits it holds so
  // far, how many of them are 1, and of those compared with the bit before
  // them, how many equal it and how many differ.
  uint8_t bit_last = 0;
  int bit_repeats = 0;
  int bit_window_filled = 0;
  int bit_ones = 0;
  int bit_same = 0;
  int bit_changes = 0;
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

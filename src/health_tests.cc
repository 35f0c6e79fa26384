#include "health_tests.h"

#include <algorithm>
#include <cmath>
#include <numeric>

static_assert(kClockJitterWindow >= kRepetitionCountCutoff,
              "the run count is capped at the jitter window and must still reach the "
              "repetition cutoff");

const char* health_test_name(health_test test) {
  switch (test) {
    case health_test::none: return "none";
    case health_test::repetition_count: return "repetition count";
    case health_test::adaptive_proportion: return "adaptive proportion";
    case health_test::clock_jitter: return "clock jitter";
    case health_test::clock_grid: return "clock grid";
    case health_test::bit_repetition_count: return "bit repetition count";
    case health_test::bit_adaptive_proportion: return "bit adaptive proportion";
    case health_test::bit_serial_correlation: return "bit serial correlation";
  }
  return "unknown";
}

namespace {

// Counts stop at the jitter window: every test's decision is the same for
// any longer run, and a clock stuck for days cannot overflow them.
int capped_increment(int count) { return count < kClockJitterWindow ? count + 1 : count; }

bool within_jitter_span(int64_t low, int64_t high) {
  return high - low <= kClockJitterSpanMicroseconds;
}

// The repetition count; the run of the previous value also serves the
// jitter test below.
void update_repetition(health_state& state, int64_t value) {
  state.repeats = ((state.repeats > 0) & (value == state.last)) ? capped_increment(state.repeats) : 1;
}

void update_adaptive_proportion(health_state& state, int64_t value) {
  if (state.window_filled == kAdaptiveProportionWindow) state.window_filled = 0;
  const bool opens = state.window_filled++ == 0;
  state.reference = opens ? value : state.reference;
  state.reference_count = opens ? 1 : state.reference_count + (value == state.reference);
}

// Keeps the longest stretch of consecutive intervals, ending with this one,
// whose values lie within the span; a stretch of the window's length is a
// clock without jitter. Needs the run of the previous value, so it runs
// before the repetition count updates it. Written as selections rather than
// branches: on a healthy clock which case comes is random, and the loop's
// cost per interval should not depend on it.
void update_clock_jitter(health_state& state, int64_t value) {
  const bool started = state.span_length > 0;
  // The stretch goes on with this value...
  const int64_t low = std::min(state.span_low, value);
  const int64_t high = std::max(state.span_high, value);
  const bool goes_on = started & within_jitter_span(low, high);
  // ...or the stretch held two values and this one lies beyond the other:
  // what still fits with it is the run of the previous value, which cannot
  // reach further back than that other value...
  const int64_t near_low = std::min(state.last, value);
  const int64_t near_high = std::max(state.last, value);
  const bool neighbours = started & within_jitter_span(near_low, near_high);
  // ...or a new stretch starts with this value alone.
  state.span_low = goes_on ? low : neighbours ? near_low : value;
  state.span_high = goes_on ? high : neighbours ? near_high : value;
  state.span_length = goes_on      ? capped_increment(state.span_length)
                      : neighbours ? capped_increment(state.repeats)
                                   : 1;
}

// Keeps the stretch of intervals, ending with this one, that share a grid of
// at least the smallest step. On a fine clock every interval lies below that
// step, and the stretch restarts at once without a division; the greatest
// common divisor is taken only when both the step so far and the interval
// could still be on a coarse grid, which happens only on slow clocks, where
// an interval lasts milliseconds. A restart keeps only this interval, which
// can miss a shorter stretch that still fits it; that only ever delays an
// alarm, and a clock that is truly on a grid never restarts.
void update_clock_grid(health_state& state, int64_t value) {
  const bool in_range = (value >= 0) & (value < kClockGridLargestInterval);
  const auto coarse = [](int64_t v) { return (v == 0) | (v >= kClockGridSmallestStep); };
  int64_t step = -1;
  if ((state.grid_length > 0) & in_range & coarse(state.grid_step) & coarse(value))
    step = std::gcd(state.grid_step, value);
  const bool goes_on = (step == 0) | (step >= kClockGridSmallestStep);
  state.grid_step = goes_on ? step : in_range ? value : 1;
  state.grid_length = goes_on ? std::min(state.grid_length + 1, kClockGridWindow) : 1;
}

// The bit repetition count, as its interval counterpart; a run of bits is
// capped at the bit window, which is longer than its cutoff.
void update_bit_repetition(health_state& state, uint8_t bit) {
  const bool goes_on = (state.bit_repeats > 0) & (bit == state.bit_last);
  state.bit_repeats =
      goes_on ? std::min(state.bit_repeats + 1, kBitAdaptiveProportionWindow) : 1;
  state.bit_last = bit;
}

// The two counting tests' window. Reads the previous bit, so it runs before
// the repetition count replaces it; a run count of 0 means no bit yet.
void update_bit_window(health_state& state, uint8_t bit) {
  if (state.bit_window_filled == kBitAdaptiveProportionWindow) {
    state.bit_window_filled = 0;
    state.bit_ones = 0;
    state.bit_same = 0;
    state.bit_changes = 0;
  }
  ++state.bit_window_filled;
  state.bit_ones += bit;
  const bool compared = state.bit_repeats > 0;
  state.bit_same += compared & (bit == state.bit_last);
  state.bit_changes += compared & (bit != state.bit_last);
}

}  // namespace

static_assert(kBitAdaptiveProportionWindow >= kBitRepetitionCountCutoff,
              "the bit run is capped at the bit window and must still reach its cutoff");
static_assert(kBitSerialCorrelationWindow == kBitAdaptiveProportionWindow,
              "the two counting tests share one window");

bool test_in_alarm(const health_state& state, health_test test) {
  switch (test) {
    case health_test::none: return false;
    case health_test::repetition_count: return state.repeats >= kRepetitionCountCutoff;
    case health_test::adaptive_proportion:
      return state.reference_count >= kAdaptiveProportionCutoff;
    case health_test::clock_jitter: return state.span_length >= kClockJitterWindow;
    case health_test::clock_grid: return state.grid_length >= kClockGridWindow;
    case health_test::bit_repetition_count:
      return state.bit_repeats >= kBitRepetitionCountCutoff;
    case health_test::bit_adaptive_proportion:
      return std::max(state.bit_ones, state.bit_window_filled - state.bit_ones) >=
             kBitAdaptiveProportionCutoff;
    case health_test::bit_serial_correlation:
      return std::max(state.bit_same, state.bit_changes) >= kBitSerialCorrelationCutoff;
  }
  return false;
}

health_test observe_interval(health_state& state, int64_t microseconds) {
  update_clock_jitter(state, microseconds);
  update_repetition(state, microseconds);
  update_adaptive_proportion(state, microseconds);
  update_clock_grid(state, microseconds);
  state.last = microseconds;
  // All read before any is chosen, so that the cost per interval does not
  // depend on which test, if any, is failing.
  const bool repetition = test_in_alarm(state, health_test::repetition_count);
  const bool proportion = test_in_alarm(state, health_test::adaptive_proportion);
  const bool jitter = test_in_alarm(state, health_test::clock_jitter);
  const bool grid = test_in_alarm(state, health_test::clock_grid);
  if (repetition) return health_test::repetition_count;
  if (proportion) return health_test::adaptive_proportion;
  if (jitter) return health_test::clock_jitter;
  if (grid) return health_test::clock_grid;
  return health_test::none;
}

health_test observe_bit(health_state& state, bool bit) {
  const uint8_t value = bit ? 1 : 0;
  update_bit_window(state, value);
  update_bit_repetition(state, value);
  const bool repetition = test_in_alarm(state, health_test::bit_repetition_count);
  const bool proportion = test_in_alarm(state, health_test::bit_adaptive_proportion);
  const bool serial = test_in_alarm(state, health_test::bit_serial_correlation);
  if (repetition) return health_test::bit_repetition_count;
  if (proportion) return health_test::bit_adaptive_proportion;
  if (serial) return health_test::bit_serial_correlation;
  return health_test::none;
}

int64_t whole_microseconds(double interval_seconds) {
  // Rounded half away from zero by hand: the library's llround is a call,
  // and the value is never near a half anyway.
  const double microseconds = interval_seconds * 1e6;
  return static_cast<int64_t>(microseconds < 0 ? microseconds - 0.5 : microseconds + 0.5);
}

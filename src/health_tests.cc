#include "health_tests.h"

#include <algorithm>
#include <cmath>

static_assert(kClockJitterWindow >= kRepetitionCountCutoff,
              "the run count is capped at the jitter window and must still reach the "
              "repetition cutoff");

const char* health_test_name(health_test test) {
  switch (test) {
    case health_test::none: return "none";
    case health_test::repetition_count: return "repetition count";
    case health_test::adaptive_proportion: return "adaptive proportion";
    case health_test::clock_jitter: return "clock jitter";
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

}  // namespace

bool test_in_alarm(const health_state& state, health_test test) {
  switch (test) {
    case health_test::none: return false;
    case health_test::repetition_count: return state.repeats >= kRepetitionCountCutoff;
    case health_test::adaptive_proportion:
      return state.reference_count >= kAdaptiveProportionCutoff;
    case health_test::clock_jitter: return state.span_length >= kClockJitterWindow;
  }
  return false;
}

health_test observe_interval(health_state& state, int64_t microseconds) {
  update_clock_jitter(state, microseconds);
  update_repetition(state, microseconds);
  update_adaptive_proportion(state, microseconds);
  state.last = microseconds;
  // All three read before any is chosen, so that the cost per interval does
  // not depend on which test, if any, is failing.
  const bool repetition = test_in_alarm(state, health_test::repetition_count);
  const bool proportion = test_in_alarm(state, health_test::adaptive_proportion);
  const bool jitter = test_in_alarm(state, health_test::clock_jitter);
  if (repetition) return health_test::repetition_count;
  if (proportion) return health_test::adaptive_proportion;
  if (jitter) return health_test::clock_jitter;
  return health_test::none;
}

int64_t whole_microseconds(double interval_seconds) {
  // Rounded half away from zero by hand: the library's llround is a call,
  // and the value is never near a half anyway.
  const double microseconds = interval_seconds * 1e6;
  return static_cast<int64_t>(microseconds < 0 ? microseconds - 0.5 : microseconds + 0.5);
}

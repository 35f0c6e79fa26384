/*
 * Feeds each interval to the health tests once, then folds the state they leave into one tally per
 * test. Observing closes the tallies' windows at every 512th interval. The caller must finish once
 * more before printing, or alarms in a short last window are missing from the window counts.
 */
#include "health_counts.h"

#include <cinttypes>
#include <initializer_list>

namespace {
constexpr int kWindow = 512;
}

void health_counts::tally::take(int count, bool alarm) {
  if (count > largest) largest = count;
  if (!alarm) return;
  ++alarms;
  in_window = true;
}

void health_counts::tally::close_window() {
  // Adds at most 1 per window, however many alarms it held. Clearing the flag makes a repeated
  // close add nothing, so a last finish after exactly 1024 intervals changes no count.
  windows_alarmed += in_window;
  in_window = false;
}

void health_counts::observe(int64_t microseconds) {
  observe_interval(state_, microseconds);
  // observe_interval names only the first test that alarmed; these tallies
  // want every test's own verdict.
  repetition_.take(state_.repeats, test_in_alarm(state_, health_test::repetition_count));
  proportion_.take(state_.reference_count,
                   test_in_alarm(state_, health_test::adaptive_proportion));
  jitter_.take(state_.span_length, test_in_alarm(state_, health_test::clock_jitter));
  if (++intervals_ % kWindow == 0) finish();
}

void health_counts::finish() {
  for (tally* t : {&repetition_, &proportion_, &jitter_}) t->close_window();
}

// An interval on which two tests alarm counts twice here.
long health_counts::alarms() const {
  return repetition_.alarms + proportion_.alarms + jitter_.alarms;
}

void health_counts::print(FILE* out, const char* indent) const {
  // The division rounds up to include a short last window: 1025 intervals give (1025 + 511) / 512
  // = 3.
  fprintf(out, "%sintervals: %ld, in %ld windows of %d\n", indent, intervals_,
          (intervals_ + kWindow - 1) / kWindow, kWindow);
  fprintf(out, "%srepetition count: %ld alarms, in %ld windows; longest run %d (cutoff %d)\n",
          indent, repetition_.alarms, repetition_.windows_alarmed, repetition_.largest,
          kRepetitionCountCutoff);
  fprintf(out,
          "%sadaptive proportion: %ld alarms, in %ld windows; most of a window's first value "
          "%d (cutoff %d of %d)\n",
          indent, proportion_.alarms, proportion_.windows_alarmed, proportion_.largest,
          kAdaptiveProportionCutoff, kAdaptiveProportionWindow);
  fprintf(out,
          "%sclock jitter: %ld alarms, in %ld windows; longest stretch within %" PRId64
          " us %d (cutoff %d)\n",
          indent, jitter_.alarms, jitter_.windows_alarmed, kClockJitterSpanMicroseconds,
          jitter_.largest, kClockJitterWindow);
}

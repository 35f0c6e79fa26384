/*
 * Replays measured intervals through the daemon's health tests and tallies, after each step, what
 * each test's count reached and whether it alarmed. An interval goes through the interval tests
 * first; an unequal pair then yields one bit, which goes through the bit tests over the same
 * state_. Full windows close as the stream advances, and finish closes the partial ones, so the
 * window figures that print reports are complete only after finish.
 */
#include "health_counts.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <initializer_list>

namespace {
// Groups intervals for the report only: another value would change the windows_alarmed figures,
// not the alarms.
constexpr int kWindow = 512;
constexpr int kBitWindow = kBitAdaptiveProportionWindow;
}  // namespace

// The largest count is kept before the early return, so a test that never alarms still shows how
// near it came to its cutoff.
void health_counts::tally::take(int count, bool alarm) {
  if (count > largest) largest = count;
  if (!alarm) return;
  ++alarms;
  in_window = true;
}

// Adds one at most, however many alarms fell in the window. The flag is cleared, so closing again
// with nothing new adds nothing: after exactly 1024 intervals, finish leaves the interval tallies
// as they are.
void health_counts::tally::close_window() {
  windows_alarmed += in_window;
  in_window = false;
}

void health_counts::observe(double microseconds) {
  // The loop's own conversion: its interval in seconds, rounded to whole
  // microseconds.
  observe_interval(state_, whole_microseconds(microseconds / 1e6));
  // observe_interval names only the first test that alarmed; these tallies
  // want every test's own verdict.
  repetition_.take(state_.repeats, test_in_alarm(state_, health_test::repetition_count));
  proportion_.take(state_.reference_count,
                   test_in_alarm(state_, health_test::adaptive_proportion));
  jitter_.take(state_.span_length, test_in_alarm(state_, health_test::clock_jitter));
  grid_.take(state_.grid_length, test_in_alarm(state_, health_test::clock_grid));
  // The count before the increment tells the halves of a pair apart: even stores the first, odd
  // compares with it. The check for a full window below relies on the increment having happened.
  if (intervals_++ % 2 == 0) {
    first_of_pair_ = microseconds;
  } else if (first_of_pair_ != microseconds) {
    // Compares the values as given, not the rounded ones the interval tests saw: 50.4 then 50.2
    // keeps a 1, 50.2 then 50.4 a 0.
    observe_kept_bit(first_of_pair_ > microseconds);
  }
  // Comes after the takes above, so an alarm on interval 512 counts in the first window, not the
  // second.
  if (intervals_ % kWindow == 0)
    for (tally* t : {&repetition_, &proportion_, &jitter_, &grid_}) t->close_window();
}

void health_counts::observe_kept_bit(bool bit) {
  observe_bit(state_, bit);
  bit_repetition_.take(state_.bit_repeats, test_in_alarm(state_, health_test::bit_repetition_count));
  // The rarer bit value says nothing of the margin, so the commoner one is tallied: 30 ones among
  // 100 bits give 70.
  bit_proportion_.take(std::max(state_.bit_ones, state_.bit_window_filled - state_.bit_ones),
                       test_in_alarm(state_, health_test::bit_adaptive_proportion));
  // Correlation shows either way, as too many repeats or too many changes, so the larger count is
  // taken.
  bit_serial_.take(std::max(state_.bit_same, state_.bit_changes),
                   test_in_alarm(state_, health_test::bit_serial_correlation));
  if (++bits_ % kBitWindow == 0)
    for (tally* t : {&bit_repetition_, &bit_proportion_, &bit_serial_}) t->close_window();
}

// Observing further intervals after this could count one window twice.
void health_counts::finish() {
  for (tally* t : {&repetition_, &proportion_, &jitter_, &grid_, &bit_repetition_,
                   &bit_proportion_, &bit_serial_})
    t->close_window();
}

// Sums verdicts, not intervals: one interval that sets off two tests adds two.
long health_counts::alarms() const {
  return repetition_.alarms + proportion_.alarms + jitter_.alarms + grid_.alarms +
         bit_repetition_.alarms + bit_proportion_.alarms + bit_serial_.alarms;
}

long health_counts::alarms(health_test test) const {
  switch (test) {
    case health_test::none: return 0;
    case health_test::repetition_count: return repetition_.alarms;
    case health_test::adaptive_proportion: return proportion_.alarms;
    case health_test::clock_jitter: return jitter_.alarms;
    case health_test::clock_grid: return grid_.alarms;
    case health_test::bit_repetition_count: return bit_repetition_.alarms;
    case health_test::bit_adaptive_proportion: return bit_proportion_.alarms;
    case health_test::bit_serial_correlation: return bit_serial_.alarms;
  }
  // Reached for a value without a case above, so a test added to the enum reports zero alarms
  // until it gets its own case.
  return 0;
}

void health_counts::print(FILE* out, const char* indent) const {
  // Rounds up to count a short last window: 1000 intervals make 2 windows, 512 make 1, none make
  // 0.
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
  fprintf(out,
          "%sclock grid: %ld alarms, in %ld windows; longest stretch on one step of %" PRId64
          " us or more %d (cutoff %d)\n",
          indent, grid_.alarms, grid_.windows_alarmed, kClockGridSmallestStep, grid_.largest,
          kClockGridWindow);
  fprintf(out, "%skept bits: %ld, in %ld windows of %d\n", indent, bits_,
          (bits_ + kBitWindow - 1) / kBitWindow, kBitWindow);
  fprintf(out, "%sbit repetition count: %ld alarms, in %ld windows; longest run %d (cutoff %d)\n",
          indent, bit_repetition_.alarms, bit_repetition_.windows_alarmed,
          bit_repetition_.largest, kBitRepetitionCountCutoff);
  fprintf(out,
          "%sbit adaptive proportion: %ld alarms, in %ld windows; most of one bit value in a "
          "window %d (cutoff %d of %d)\n",
          indent, bit_proportion_.alarms, bit_proportion_.windows_alarmed,
          bit_proportion_.largest, kBitAdaptiveProportionCutoff, kBitAdaptiveProportionWindow);
  fprintf(out,
          "%sbit serial correlation: %ld alarms, in %ld windows; most bits equal to (or most "
          "unlike) the bit before in a window %d (cutoff %d of %d)\n",
          indent, bit_serial_.alarms, bit_serial_.windows_alarmed, bit_serial_.largest,
          kBitSerialCorrelationCutoff, kBitSerialCorrelationWindow);
}

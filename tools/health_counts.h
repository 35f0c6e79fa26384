#ifndef QUORVEND_HEALTH_COUNTS_H
#define QUORVEND_HEALTH_COUNTS_H

// Tallies of the daemon's health tests over a stream of intervals, for the
// trace checker and the benchmark: for each test, on how many intervals (or
// kept bits) it alarmed, in how many windows of 512 consecutive intervals
// (20000 kept bits for the bit tests; counted from the first, the last may be
// short) it alarmed at least once, and the largest value its count reached
// (its margin below the cutoff; the counts stop at their windows). The bit
// tests' windows of 20000 kept bits are the daemon's blocks, when the
// trace starts with the loop.
//
// The intervals come in the loop's order, first and second of each pair in
// turn, and the bits are kept from them as the loop keeps them: 1 when the
// first of an unequal pair is the longer. Given in whole microseconds (the
// older traces), a pair whose two sleeps lasted the same whole number of
// microseconds counts as equal, though the loop, comparing the exact
// differences of its clock readings, keeps many such pairs as bits; given
// with the fraction the loop measured, the bits are the loop's own.

#include <cstdint>
#include <cstdio>

#include "health_tests.h"

class health_counts {
 public:
  // One interval in microseconds, exactly as measured (the difference of the
  // two clock readings times 10^6) or in whole microseconds.
  void observe(double microseconds);
  // Closes the last, short windows; call once, after the last interval.
  void finish();
  // Nine lines, each starting with indent.
  void print(FILE* out, const char* indent) const;
  long alarms() const;
  // One test's alarms.
  long alarms(health_test test) const;

 private:
  struct tally {
    long alarms = 0;
    long windows_alarmed = 0;
    int largest = 0;
    bool in_window = false;
    void take(int count, bool alarm);
    void close_window();
  };

  void observe_kept_bit(bool bit);

  health_state state_{};
  long intervals_ = 0;
  long bits_ = 0;
  double first_of_pair_ = 0;
  tally repetition_, proportion_, jitter_, grid_;
  tally bit_repetition_, bit_proportion_, bit_serial_;
};

#endif

#ifndef QUORVEND_HEALTH_COUNTS_H
#define QUORVEND_HEALTH_COUNTS_H

// Tallies of the daemon's health tests over a stream of intervals, for the
// trace checker and the benchmark: for each test, on how many intervals it
// alarmed, in how many windows of 512 consecutive intervals (counted from
// the first; the last may be short) it alarmed at least once, and the
// largest value its count reached (its margin below the cutoff; the tests'
// counts stop at 512).

#include <cstdint>
#include <cstdio>

#include "health_tests.h"

class health_counts {
 public:
  void observe(int64_t microseconds);
  // Closes the last, short window; call once, after the last interval.
  void finish();
  // Four lines, each starting with indent.
  void print(FILE* out, const char* indent) const;
  long alarms() const;

 private:
  struct tally {
    long alarms = 0;
    long windows_alarmed = 0;
    int largest = 0;
    bool in_window = false;
    void take(int count, bool alarm);
    void close_window();
  };

  health_state state_{};
  long intervals_ = 0;
  tally repetition_, proportion_, jitter_;
};

#endif

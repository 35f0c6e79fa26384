#ifndef QUORVEND_FAKE_CLOCK_H
#define QUORVEND_FAKE_CLOCK_H

// The fake clock's script, in one place: fake_clock.cc follows it inside
// the daemon, and the tests follow it to work out, apart from the daemon's
// code, what the daemon must make of that clock.

#include <cstdint>

struct fake_clock_script {
  int64_t step_us = 0;
  int64_t jitter_us = 0;
  int64_t first_extra_us = 0;
  // Any epoch below 2^32 s; a recent one, like a real clock's.
  int64_t now_us = 1'800'000'000LL * 1'000'000;
  uint32_t jitter_state = 1;
  int64_t sleeps = 0;

  // One sleep: step_us, plus first_extra_us on every other sleep (the first
  // included), plus a pseudo-random 0 to jitter_us - 1.
  void sleep() {
    now_us += step_us + (sleeps++ % 2 == 0 ? first_extra_us : 0);
    if (jitter_us > 0) {
      jitter_state = jitter_state * 1664525u + 1013904223u;
      now_us += (jitter_state >> 16) % jitter_us;
    }
  }
};

#endif

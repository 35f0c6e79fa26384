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
  // When one of these is set, the order of each pair's two sleeps is
  // scripted instead, and so the bit the pair gives (1 when the first is
  // the longer): a 1 with probability ones_per_mille / 1000, pair after
  // pair independently; or else the same bit as the pair before with
  // probability repeats_per_mille / 1000, and never more than run_cap of one
  // bit in a row (0: no cap). Both sleeps last step_us plus two different
  // pseudo-random values from 0 to jitter_us - 1 (at least 2), so that no
  // pair is equal and the sleeps themselves pass as a clock with jitter.
  int64_t ones_per_mille = 0;
  int64_t repeats_per_mille = 0;
  int64_t run_cap = 0;
  // Any epoch below 2^32 s; a recent one, like a real clock's.
  int64_t now_us = 1'800'000'000LL * 1'000'000;
  uint32_t jitter_state = 1;
  int64_t sleeps = 0;
  // The scripted order's memory: the second sleep of the current pair, the
  // last bit and its run.
  int64_t second_of_pair_us = 0;
  bool last_bit = false;
  int64_t run = 0;

  bool order_scripted() const { return ones_per_mille > 0 || repeats_per_mille > 0; }

  uint32_t next_random() {
    jitter_state = jitter_state * 1664525u + 1013904223u;
    return jitter_state >> 16;
  }

  // One sleep: step_us, plus first_extra_us on every other sleep (the first
  // included), plus a pseudo-random 0 to jitter_us - 1; or the scripted
  // order's.
  void sleep() {
    if (order_scripted()) {
      scripted_sleep();
      return;
    }
    now_us += step_us + (sleeps++ % 2 == 0 ? first_extra_us : 0);
    if (jitter_us > 0) now_us += next_random() % jitter_us;
  }

  void scripted_sleep() {
    if (sleeps++ % 2 == 1) {
      now_us += second_of_pair_us;
      return;
    }
    bool bit = false;
    if (ones_per_mille > 0) {
      bit = next_random() % 1000 < ones_per_mille;
    } else {
      bit = next_random() % 1000 < repeats_per_mille ? last_bit : !last_bit;
      if (run_cap > 0 && run >= run_cap && bit == last_bit) bit = !bit;
    }
    run = run > 0 && bit == last_bit ? run + 1 : 1;
    last_bit = bit;
    const int64_t one = next_random() % jitter_us;
    int64_t other = next_random() % (jitter_us - 1);
    other += other >= one;
    const int64_t longer = step_us + (one > other ? one : other);
    const int64_t shorter = step_us + (one > other ? other : one);
    now_us += bit ? longer : shorter;
    second_of_pair_us = bit ? shorter : longer;
  }
};

#endif

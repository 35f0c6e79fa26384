#include "collector.h"

#include <cstdint>

#include "diagnostics.h"
#include "health_tests.h"
#include "jitter.h"

namespace {

// The first alarm of a block is reported at once, so that an administrator
// learns of a clock without jitter without waiting for the block, which on
// such a clock takes minutes.
void note_alarm(health_test alarm, health_test& first_alarm) {
  if (alarm == health_test::none || first_alarm != health_test::none) return;
  first_alarm = alarm;
  write_diagnostic("health test failed: %s; this block is credited 0 bits\n",
                   health_test_name(alarm));
}

void check_interval(health_state& health, health_test& first_alarm, double interval) {
  note_alarm(observe_interval(health, whole_microseconds(interval)), first_alarm);
}

}  // namespace

int collect_blocks(collector_hooks& hooks) {
  unsigned char block[2500];
  int byte_index = 0;
  uint8_t accumulator = 0;
  int bit_count = 0;
  // The tests' state runs on across blocks; the verdict is per block.
  health_state health;
  health_test first_alarm = health_test::none;

  for (;;) {
    hooks.wait_for_demand();
    const double first = hooks.measure_interval();
    const double second = hooks.measure_interval();
    // Discarded pairs are measurements of the clock too: a stuck clock shows
    // mostly in them.
    check_interval(health, first_alarm, first);
    check_interval(health, first_alarm, second);
    if (first == second) continue;

    // The kept bits are tested too: their order within the pairs is what
    // the kernel is credited for, and no interval test sees it.
    const bool bit = first > second;
    note_alarm(observe_bit(health, bit), first_alarm);
    // Bits enter at the low end, so the first bit of a byte ends up in its
    // most significant position. The accumulator is never cleared: eight
    // shifts push the previous byte out completely.
    accumulator = static_cast<uint8_t>((accumulator << 1) | bit);
    if (++bit_count < 8) continue;
    block[byte_index++] = accumulator;
    bit_count = 0;
    if (byte_index < 2500) continue;

    // A block whose intervals failed a test is still mixed in, which cannot
    // hurt the pool, but nothing is credited for it.
    const int credit =
        first_alarm == health_test::none ? estimate_entropy_bits(block, 2500) : 0;
    hooks.judge_block(first_alarm);
    const int result = hooks.hand_off(block, 2500, credit);
    if (result != 0) {
      // A refused block is dropped and not retried: the kernel that refused
      // it will refuse the next one for the same reason.
      hooks.close_device();
      return result;
    }
    byte_index = 0;
    first_alarm = health_test::none;
  }
}

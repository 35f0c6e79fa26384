#include "collector.h"

#include <cstdint>

#include "jitter.h"

int collect_blocks(collector_hooks& hooks) {
  unsigned char block[2500];
  int byte_index = 0;
  uint8_t accumulator = 0;
  int bit_count = 0;

  for (;;) {
    hooks.wait_for_demand();
    const double first = hooks.measure_interval();
    const double second = hooks.measure_interval();
    if (first == second) continue;

    // Bits enter at the low end, so the first bit of a byte ends up in its
    // most significant position. The accumulator is never cleared: eight
    // shifts push the previous byte out completely.
    accumulator = static_cast<uint8_t>((accumulator << 1) | (first > second));
    if (++bit_count < 8) continue;
    block[byte_index++] = accumulator;
    bit_count = 0;
    if (byte_index < 2500) continue;

    const int estimate = estimate_entropy_bits(block, 2500);
    const int result = hooks.hand_off(block, 2500, estimate);
    if (result != 0) {
      // A refused block is dropped and not retried: the kernel that refused
      // it will refuse the next one for the same reason.
      hooks.close_device();
      return result;
    }
    byte_index = 0;
  }
}

#include "collector.h"

#include <cstdint>
#include <tuple>

#include "diagnostics.h"
#include "entropy_estimate.h"
#include "health_tests.h"

// The bit tests that count over a window judge exactly one block's bits:
// their windows start with the loop's first bit and hold a block's worth.
static_assert(8 * std::tuple_size_v<decltype(finished_block::bytes)> ==
                  kBitAdaptiveProportionWindow,
              "a block's kept bits fill one window of the counting bit tests");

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

void collect_blocks(collector_hooks& hooks) {
  finished_block block;
  int byte_index = 0;
  uint8_t accumulator = 0;
  int bit_count = 0;
  // The tests' state runs on across blocks; the verdict is per block.
  health_state health;

  for (;;) {
    hooks.wait_for_demand();
    ++block.pairs;
    const double first = hooks.measure_interval();
    const double second = hooks.measure_interval();
    // Discarded pairs are measurements of the clock too: a stuck clock shows
    // mostly in them.
    check_interval(health, block.first_alarm, first);
    check_interval(health, block.first_alarm, second);
    if (first == second) {
      ++block.discarded;
      continue;
    }

    // The kept bits are tested too: their order within the pairs is what
    // the kernel is credited for, and no interval test sees it.
    const bool bit = first > second;
    note_alarm(observe_bit(health, bit), block.first_alarm);
    // Bits enter at the low end, so the first bit of a byte ends up in its
    // most significant position. The accumulator is never cleared: eight
    // shifts push the previous byte out completely.
    accumulator = static_cast<uint8_t>((accumulator << 1) | bit);
    if (++bit_count < 8) continue;
    block.bytes[byte_index++] = accumulator;
    bit_count = 0;
    if (byte_index < 2500) continue;

    block.estimate = estimate_entropy_bits(block.bytes.data(), 2500);
    if (hooks.hand_off(block) == after_hand_off::stop) return;
    byte_index = 0;
    block = finished_block{};
  }
}

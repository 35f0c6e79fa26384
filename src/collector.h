#ifndef QUORVEND_COLLECTOR_H
#define QUORVEND_COLLECTOR_H

#include <array>
#include <cstdint>

#include "health_tests.h"

// A block as the loop hands it off: its bytes, what they are worth, and
// what the clock did while they were collected.
struct finished_block {
  std::array<unsigned char, 2500> bytes{};
  // estimate_entropy_bits of the bytes, whatever the health tests said.
  int estimate = 0;
  // The first health test that alarmed while the block was collected, or
  // health_test::none when all passed.
  health_test first_alarm = health_test::none;
  // Every pair of intervals measured for the block, and of those the equal
  // ones, which gave no bit.
  int64_t pairs = 0;
  int64_t discarded = 0;

  // What the kernel is credited for the block: its estimate, or 0 when a
  // health test alarmed. A block whose intervals failed a test is still
  // mixed in, which cannot hurt the pool, but nothing is credited for it.
  int credit() const { return first_alarm == health_test::none ? estimate : 0; }
};

// What the owner of the loop wants after a block.
enum class after_hand_off { go_on, stop };

// What the collection loop needs from the world around it. The daemon passes
// the kernel pool and the sleep measurement; the sampler, the benchmarks and
// the tests pass their own, each carrying whatever state it keeps.
class collector_hooks {
 public:
  virtual void wait_for_demand() = 0;
  virtual double measure_interval() = 0;
  // The block is the loop's own and is overwritten after the call.
  virtual after_hand_off hand_off(const finished_block& block) = 0;

 protected:
  ~collector_hooks() = default;
};

// The daemon's working life: waits for demand before every pair of
// measurements, runs the health tests on every measured interval, turns each
// unequal pair into a bit, runs the bit tests on it, packs the bits into
// blocks of 2500 bytes and hands every full block off. The first alarm of
// a block gets one line on standard error naming the test, as it is raised.
// Returns when a hand-off says stop, right after that block; it opens and
// closes nothing.
void collect_blocks(collector_hooks& hooks);

#endif

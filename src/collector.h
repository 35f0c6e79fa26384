#ifndef QUORVEND_COLLECTOR_H
#define QUORVEND_COLLECTOR_H

#include "health_tests.h"

// What the collection loop needs from the world around it. The daemon passes
// the kernel pool and the sleep measurement; the sampler, the benchmarks and
// the tests pass their own, each carrying whatever state it keeps.
class collector_hooks {
 public:
  virtual void wait_for_demand() = 0;
  virtual double measure_interval() = 0;
  // entropy_bits is the block's credit: its estimate, or 0 when a health
  // test alarmed while it was collected.
  virtual int hand_off(const unsigned char* block, int length, int entropy_bits) = 0;
  virtual int close_device() = 0;
  // Called once for every full block, just before its hand-off, with the
  // first health test that alarmed while the block was collected, or
  // health_test::none when all passed. Only callers that report on blocks
  // need it.
  virtual void judge_block(health_test first_alarm) { (void)first_alarm; }

 protected:
  ~collector_hooks() = default;
};

// The daemon's working life: waits for demand before every pair of
// measurements, runs the health tests on every measured interval, turns each
// unequal pair into a bit, runs the bit tests on it, packs the bits into
// 2500-byte blocks and hands
// every full block off with its credit: the entropy estimate, or 0 when a
// health test alarmed during the block, after one line on standard error
// naming the test. Ends when a hand-off fails: closes the device and returns
// that hand-off's result.
int collect_blocks(collector_hooks& hooks);

#endif

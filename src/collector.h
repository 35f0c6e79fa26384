#ifndef QUORVEND_COLLECTOR_H
#define QUORVEND_COLLECTOR_H

// What the collection loop needs from the world around it. The daemon passes
// the kernel pool and the sleep measurement; the sampler, the benchmarks and
// the tests pass their own, each carrying whatever state it keeps.
class collector_hooks {
 public:
  virtual void wait_for_demand() = 0;
  virtual double measure_interval() = 0;
  virtual int hand_off(const unsigned char* block, int length, int entropy_bits) = 0;
  virtual int close_device() = 0;

 protected:
  ~collector_hooks() = default;
};

// The daemon's working life: waits for demand before every pair of
// measurements, turns each unequal pair into a bit, packs the bits into
// 2500-byte blocks and hands every full block off with its entropy estimate.
// Ends when a hand-off fails: closes the device and returns that hand-off's
// result.
int collect_blocks(collector_hooks& hooks);

#endif

#ifndef QUORVEND_COLLECTOR_H
#define QUORVEND_COLLECTOR_H

// What the collection loop needs from the world around it. The daemon passes
// the kernel pool and the sleep measurement; tests pass scripted intervals
// and a recording device.
struct collector_hooks {
  void (*wait_for_demand)();
  double (*measure_interval)();
  int (*hand_off)(const unsigned char* block, int length, int entropy_bits);
  int (*close_device)();
};

// The daemon's working life: waits for demand before every pair of
// measurements, turns each unequal pair into a bit, packs the bits into
// 2500-byte blocks and hands every full block off with its entropy estimate.
// Ends when a hand-off fails: closes the device and returns that hand-off's
// result.
int collect_blocks(const collector_hooks& hooks);

#endif

#ifndef QUORVEND_CPU_LATENCY_H
#define QUORVEND_CPU_LATENCY_H

// While a block is collected, the processor should leave idle as fast as it
// can: most of what a 100-microsecond sleep overshoots on boards with deep
// idle states is the way back out of them. The kernel keeps every processor
// out of any idle state slower to leave than the smallest latency that an
// open /dev/cpu_dma_latency asks for, and forgets the request when its
// descriptor is closed.

// One request, carried by whoever makes it: the descriptor of
// /dev/cpu_dma_latency while the request of 0 microseconds is held,
// otherwise -1, and the error number of the first failure to make it, 0 while
// none has failed.
struct cpu_latency_request {
  int fd = -1;
  int error = 0;
};

// Makes sure the request is held. Opens the device and writes the latency
// only when it is not held yet, so that a held request costs nothing;
// neither waits, and only the kernel's device is written to. Where the
// request cannot be made (no such device, no permission, ENODEV for
// anything else standing there), writes one line with the error number to
// standard error, the first time only, and never tries again: collection
// goes on without it. Returns 0 or the error
// number of the failed call, also on the later calls.
int hold_cpu_latency_request(cpu_latency_request& request);

// Drops the request, if held, by closing its descriptor.
void release_cpu_latency_request(cpu_latency_request& request);

#endif

#ifndef QUORVEND_RANDOM_DEVICE_H
#define QUORVEND_RANDOM_DEVICE_H

// The descriptor of the kernel's random device, -1 until it is opened and
// after a failed open. The one piece of process-wide state.
extern int random_device_fd;

// Opens /dev/random for writing, without waiting: an open that would wait
// fails. Returns 0, or the open's error number after writing a line with it
// to standard error.
int open_random_device();

// Blocks until the kernel reports the device writable, which is how it says
// that its pool wants input. Any failure of the wait is fatal.
void wait_for_pool_demand();

// Whether the device is writable right now, without waiting. False also
// when the check itself fails: the wait that follows then meets the same
// failure and ends the process.
bool pool_demand_pending();

// Mixes length bytes of data into the kernel's pool and credits them with
// credit bits. Returns 0, the kernel's error number when it refuses, or -1
// when the request record cannot be allocated; failures write one line to
// standard error.
int kernel_rng_add_entropy(const unsigned char* data, int length,
                           int credit);

// Closes the device; returns the close's result.
int close_random_device();

#endif

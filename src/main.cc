#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "collector.h"
#include "error_exit.h"
#include "jitter.h"
#include "random_device.h"
#include "timer_slack.h"

int main() {
  puts("quorvend v0.3, feeds the kernel's entropy pool from timer jitter\n");
  // daemon() ends the foreground with _exit, which drops whatever stdio still
  // buffers; without this flush a banner sent to a file or pipe would appear
  // only when the background process exits, or never.
  fflush(stdout);

  // Keep the working directory and the standard streams: the background
  // process reports to the standard error it was started with.
  if (daemon(-1, -1) == -1) error_exit("failed to become daemon process");

  // Set in the background process, which does the sleeping. A refusal has
  // already been reported and only slows collection down, so it goes on.
  request_fine_timer_slack();

  const int open_error = open_random_device();
  if (open_error != 0) {
    errno = open_error;
    error_exit("failed to open RANDOM device");
  }

  collect_blocks({wait_for_pool_demand, measure_sleep_interval,
                  kernel_rng_add_entropy, close_random_device});
  return 0;
}

#include "jitter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "diagnostics.h"
#include "system_calls.h"

double current_time_seconds() {
  // A failed read leaves the record as it was: zero, so the reading is 0.0.
  // The loop only compares intervals, so measuring simply goes on.
  timeval now{};
  if (system_calls.read_wall_clock(&now) == -1)
    write_diagnostic("gettimeofday: %s\n", strerror(errno));
  // The absolute reading is rounded to a double near the epoch time before
  // any subtraction; which pairs of intervals come out exactly equal depends
  // on that rounding, so the order of operations is part of the design.
  return static_cast<double>(now.tv_usec) / 1000000.0 +
         static_cast<double>(now.tv_sec);
}

double measure_sleep_interval() {
  const double start = current_time_seconds();
  usleep(100);
  return current_time_seconds() - start;
}

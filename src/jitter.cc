#include "jitter.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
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

int estimate_entropy_bits(const unsigned char* block, int length) {
  if (length < 1) return 0;

  int32_t counts[256] = {};
  for (int i = 0; i < length; ++i) ++counts[block[i]];

  double bits_per_byte = 0.0;
  for (int value = 0; value < 256; ++value) {
    const double p =
        static_cast<double>(counts[value]) / static_cast<double>(length);
    if (p > 0) bits_per_byte += (std::log(1.0 / p) / 0.6931471805599453) * p;
  }

  double total = bits_per_byte * length;
  if (total < 0) total = 0;
  // Rounding can push a block of all-distinct bytes a hair above 8 bits per
  // byte; the kernel must never be credited more bits than it was given.
  const int ceiling = 8 * length;
  if (static_cast<double>(ceiling) < total) return ceiling;
  return static_cast<int>(total);
}

#include "entropy_estimate.h"

#include <cmath>
#include <cstdint>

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

  // Every term is at least 0, so the sum is. For all-distinct bytes it can
  // round to a hair above 8 bits per byte, but by far less than one bit over
  // the block, so rounding down still never credits the kernel more bits
  // than it was given.
  return static_cast<int>(bits_per_byte * length);
}

#include "entropy_estimate.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct estimate_case {
  const char* name;
  std::vector<unsigned char> block;
  int expected_bits;
};

std::vector<unsigned char> repeated(int length, int distinct_values) {
  std::vector<unsigned char> block(length);
  for (int i = 0; i < length; ++i) block[i] = static_cast<unsigned char>(i % distinct_values);
  return block;
}

void expect_estimates(const std::vector<estimate_case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_entropy_bits(c.block.data(), static_cast<int>(c.block.size())),
              c.expected_bits)
        << c.name;
  }
}

TEST(EstimateEntropyBits, MatchesShannonEntropyOfByteFrequencies) {
  std::vector<unsigned char> one_odd_byte(2500, 0);
  one_odd_byte[1234] = 1;
  expect_estimates({
      {"2500 equal bytes", repeated(2500, 1), 0},
      {"two values, 1250 each", repeated(2500, 2), 2500},
      {"four values, 625 each", repeated(2500, 4), 5000},
      {"ramp 0..255 over 2500 bytes", repeated(2500, 256), 19996},
      {"2499 zeros and one 1", one_odd_byte, 12},
      {"length 1", {0x5a}, 0},
      {"length 0", {}, 0},
  });
}

// The ceiling of 8 bits per byte is reached, and by rounding down, not by a
// cap: every value equally often is the one block that deserves all of it,
// so a bit lost at the top, or a cap set below it, shows here.
TEST(EstimateEntropyBits, ReachesEightBitsPerByteExactlyWhenEveryValueIsEquallyCommon) {
  expect_estimates({
      {"256 distinct bytes", repeated(256, 256), 2048},
      {"every value 10 times, 2560 bytes", repeated(2560, 256), 20480},
  });
}

}  // namespace

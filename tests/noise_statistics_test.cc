#include "noise_statistics.h"

#include <cmath>
#include <gtest/gtest.h>
#include <cstdint>
#include <limits>
#include <vector>

#include "hand_worked_bits.h"

namespace {

TEST(TupleEstimates, HandWorkedExampleWithACutoffOf3) {
  // With 3 for 35: the most common 1- to 4-tuples occur 12, 7, 4 and 3 times
  // (1, 011, 1011), no 5-tuple three times, so t = 4; P[i]^(1/i) are 0.6,
  // (7/19)^(1/2) = 0.60698, (4/18)^(1/3) = 0.60571, (3/17)^(1/4) = 0.64814;
  // pu = 0.64814 + 2.576 sqrt(0.64814 * 0.35186 / 19) = 0.93035, so
  // -log2(pu) = 0.10414.
  EXPECT_NEAR(t_tuple_estimate(kExample, 3), 0.1041398, 1e-6);
  // From W = 5: two 5-tuples occur twice (10111, 11011), no 6-tuple does;
  // P_5 = 2 / C(16, 2) = 1/60, (1/60)^(1/5) = 0.44093; pu = 0.44093 +
  // 2.576 sqrt(0.44093 * 0.55907 / 19) = 0.73108, -log2(pu) = 0.44546.
  EXPECT_NEAR(longest_repeated_substring_estimate(kExample, 3), 0.4454637, 1e-6);
}

std::vector<unsigned char> generator_bits(size_t count) {
  std::vector<unsigned char> bits;
  uint64_t state = 88172645463325252ULL;
  for (size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bits.push_back(state >> 63);
  }
  return bits;
}

TEST(TupleEstimates, SeeRunsThatTheMarkovEstimateMisses) {
  // Good bits with 25 runs of 80 equal bits planted, as under load: the
  // transitions stay near fair, so Markov and the most common value still
  // give nearly a bit per bit, while long tuples of zeros or ones recur.
  std::vector<unsigned char> bits = generator_bits(100000);
  for (int run = 0; run < 25; ++run)
    std::fill(bits.begin() + 1000 + run * 3900, bits.begin() + 1080 + run * 3900, run % 2);
  EXPECT_GT(markov_estimate(bits), 0.9);
  EXPECT_GT(most_common_value_estimate(bits), 0.9);
  EXPECT_LT(t_tuple_estimate(bits), 0.75);
  EXPECT_LT(longest_repeated_substring_estimate(bits), 0.75);
}

TEST(TupleEstimates, NearOneBitPerBitOnBitsFromAGoodGenerator) {
  const std::vector<unsigned char> bits = generator_bits(100000);
  EXPECT_GT(t_tuple_estimate(bits), 0.85);
  EXPECT_GT(longest_repeated_substring_estimate(bits), 0.85);
  EXPECT_EQ(t_tuple_estimate({}), 0.0);
  EXPECT_EQ(longest_repeated_substring_estimate({1}), 0.0);
  // A stuck stream: every tuple the same; the lengths stop at the cap.
  EXPECT_EQ(t_tuple_estimate(std::vector<unsigned char>(5000, 1)), 0.0);
}

TEST(DescriptiveFigures, LagOneCorrelation) {
  // Over the 19 pairs: x sums to 11, y to 12, xy to 7, so the covariance sum
  // is 7 - 11 * 12 / 19 = 1/19, the variance sums 88/19 and 84/19, and the
  // coefficient 1 / sqrt(88 * 84) = 0.0116310.
  EXPECT_NEAR(lag_one_correlation(kExample), 0.0116310, 1e-7);
  std::vector<unsigned char> alternating;
  for (int i = 0; i < 20; ++i) alternating.push_back(i % 2);
  EXPECT_NEAR(lag_one_correlation(alternating), -1.0, 1e-12);
  EXPECT_EQ(lag_one_correlation(std::vector<unsigned char>(10, 1)), 0.0);
}

}  // namespace

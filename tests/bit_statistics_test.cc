/*
 * Holds the bit statistics to numbers worked out by hand, with the arithmetic kept beside the
 * assertions. Three of the tests share kExample, a sequence of 20 bits with 12 ones, so a change
 * to it invalidates their counts, probabilities and decimals together. The edge tables run short,
 * constant and one-sided inputs through the same estimators, where the plain formulas would divide
 * by zero or take the logarithm of zero. Each test builds its own inputs otherwise, and none
 * depends on another having run.
 */
#include "bit_statistics.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "hand_worked_bits.h"

namespace {

TEST(UnpackBits, MostSignificantBitFirst) {
  const unsigned char bytes[] = {0x81, 0x5a};
  EXPECT_EQ(unpack_bits(bytes, 2),
            (std::vector<unsigned char>{1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0}));
}

TEST(MostCommonValueEstimate, HandWorkedExampleAndEdges) {
  // p = 12/20 = 0.6; pu = 0.6 + 2.576 sqrt(0.6 * 0.4 / 19)
  //                    = 0.6 + 2.576 * 0.1123903 = 0.8895174;
  // -log2(0.8895174) = 0.1689053.
  EXPECT_NEAR(most_common_value_estimate(kExample), 0.1689053, 1e-7);

  struct edge {
    const char* name;
    std::vector<unsigned char> symbols;
    double expected;
  };
  // A bound of 1 gives -log2(1) = 0 bits. With one symbol the n - 1 under the root is 0, and with
  // none p itself is 0/0; both are expected to give 0.
  const edge edges[] = {
      // p = 0.75; pu = 0.75 + 2.576 sqrt(0.1875 / 3) = 1.394, capped at 1.
      {"bound capped at 1", {5, 5, 5, 7}, 0.0},
      {"one value only", std::vector<unsigned char>(100, 1), 0.0},
      {"a single symbol", {1}, 0.0},
      {"no symbols", {}, 0.0},
      // Bytes, not just bits: 0..255 four times, p = 1/256; pu = 1/256 +
      // 2.576 sqrt((1/256)(255/256) / 1023) = 0.0039063 + 0.0050239.
      {"256 values, 4 each", [] {
         std::vector<unsigned char> v;
         // The cast wraps modulo 256, so i = 256 gives 0 again and 1024 steps give each value four
         // times.
         for (int i = 0; i < 1024; ++i) v.push_back(static_cast<unsigned char>(i));
         return v;
       }(), -std::log2(0.0089301)},
  };
  // The tolerance is wide because 0.0089301 is rounded: half a unit in its last place shifts the
  // logarithm by about 8e-6.
  for (const auto& e : edges)
    EXPECT_NEAR(most_common_value_estimate(e.symbols), e.expected, 2e-5) << e.name;
}

TEST(MarkovEstimate, HandWorkedExampleGivesEachSequencesProbability) {
  // P0 = 8/20 = 0.4, P1 = 0.6. Transitions out of 0: 3 + 5 = 8, so P00 = 3/8,
  // P01 = 5/8; out of 1: 4 + 7 = 11, so P10 = 4/11, P11 = 7/11.
  const double l0 = std::log2(0.4), l1 = std::log2(0.6);
  // The counts sum to 19, one less than the 20 bits: the last bit, a 1, has no successor, so 11 of
  // the 12 ones are counted here.
  const double l00 = std::log2(3.0 / 8), l01 = std::log2(5.0 / 8);
  const double l10 = std::log2(4.0 / 11), l11 = std::log2(7.0 / 11);
  // Each row is one starting bit and 127 transitions. That number is odd, so in the alternating
  // rows the first transition occurs 64 times and the other 63. The order must match the returned
  // rows.
  const double expected[6] = {
      l0 + 127 * l00,            // 00...0:    0.4 (3/8)^127           = 2^-181.0317
      l0 + 64 * l01 + 63 * l10,  // 0101...01: 0.4 (5/8)^64 (4/11)^63  = 2^-136.6627
      l0 + l01 + 126 * l11,      // 011...1:   0.4 (5/8) (7/11)^126    = 2^-84.1617
      l1 + l10 + 126 * l00,      // 100...0:   0.6 (4/11) (3/8)^126    = 2^-180.4911
      l1 + 64 * l10 + 63 * l01,  // 1010...10: 0.6 (4/11)^64 (5/8)^63  = 2^-136.8591
      l1 + 127 * l11,            // 11...1:    0.6 (7/11)^127          = 2^-83.5507
  };
  // Independent of the logarithms above, so a slip in those formulas shows too; four decimals
  // allow only the looser 1e-4.
  const double by_hand[6] = {-181.0317, -136.6627, -84.1617, -180.4911, -136.8591, -83.5507};
  const auto rows = markov_sequence_log2_probabilities(kExample);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(rows[i], expected[i], 1e-9) << "row " << i;
    EXPECT_NEAR(rows[i], by_hand[i], 1e-4) << "row " << i;
  }
  // The most likely is 11...1: 83.5507 / 128 = 0.6527399 bits per bit.
  EXPECT_NEAR(markov_estimate(kExample), 0.6527399, 1e-7);
}

TEST(MarkovEstimate, Edges) {
  struct edge {
    const char* name;
    std::vector<unsigned char> bits;
    double expected;
  };
  std::vector<unsigned char> alternating;
  // Starts with 0 and ends with 1: ten of each, with ten 01 transitions and nine 10.
  for (int i = 0; i < 20; ++i) alternating.push_back(i % 2);
  const edge edges[] = {
      // P0 = 0.5 and every transition certain: 0101...01 has probability 1/2.
      {"alternating", alternating, 1.0 / 128},
      // State 0 never occurs: P0 = 0, and 11...1 is certain.
      {"all ones", std::vector<unsigned char>(50, 1), 0.0},
      // The last bit is the only 0: no transition leaves 0, yet 11...1 has
      // P1 (15/16)^127 = 0.95 * 0.00027.
      {"ones then a zero", [] {
         std::vector<unsigned char> v(16, 1);
         v.push_back(0);
         return v;
       }(), -(std::log2(16.0 / 17) + 127 * std::log2(15.0 / 16)) / 128},
      {"a single bit", {1}, 0.0},
      {"no bits", {}, 0.0},
  };
  for (const auto& e : edges) {
    const double estimate = markov_estimate(e.bits);
    // A state that is never left has 0/0 as its transition probabilities, and 0 times log2(0) is
    // NaN as well; this check names that failure directly.
    EXPECT_FALSE(std::isnan(estimate)) << e.name;
    EXPECT_NEAR(estimate, e.expected, 1e-12) << e.name;
  }
}

TEST(Shares, OfOnesAndOfBitsEqualToTheOneBefore) {
  EXPECT_DOUBLE_EQ(share_of_ones(kExample), 0.6);
  // Of the 19 neighbouring pairs, 00 and 11 occur 3 + 7 = 10 times.
  EXPECT_DOUBLE_EQ(share_of_repeats(kExample), 10.0 / 19);
  std::vector<unsigned char> alternating;
  for (int i = 0; i < 20; ++i) alternating.push_back(i % 2);
  EXPECT_EQ(share_of_repeats(alternating), 0.0);
  EXPECT_EQ(share_of_repeats(std::vector<unsigned char>(10, 1)), 1.0);
  // No bits, or one bit without a neighbour, leaves nothing to divide by; the share is then 0.
  EXPECT_EQ(share_of_ones({}), 0.0);
  EXPECT_EQ(share_of_repeats({1}), 0.0);
}

}  // namespace

#include "bit_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::vector<unsigned char> unpack_bits(const unsigned char* bytes, size_t length) {
  std::vector<unsigned char> bits;
  bits.reserve(length * 8);
  for (size_t i = 0; i < length; ++i)
    for (int bit = 7; bit >= 0; --bit) bits.push_back((bytes[i] >> bit) & 1);
  return bits;
}

double most_common_value_estimate(const std::vector<unsigned char>& symbols) {
  const size_t length = symbols.size();
  if (length < 2) return 0.0;
  size_t counts[256] = {};
  for (unsigned char s : symbols) ++counts[s];
  const double p = static_cast<double>(*std::max_element(counts, counts + 256)) /
                   static_cast<double>(length);
  // 2.576 is the two-sided 99 % point of the normal distribution: the bound
  // is the upper end of a 99 % confidence interval for p.
  const double upper =
      std::min(1.0, p + 2.576 * std::sqrt(p * (1.0 - p) / static_cast<double>(length - 1)));
  return -std::log2(upper);
}

std::array<double, 6> markov_sequence_log2_probabilities(const std::vector<unsigned char>& bits) {
  const size_t length = bits.size();
  double zeros = 0;
  for (unsigned char b : bits) zeros += b == 0;
  // transitions[a][b]: how often a is followed by b.
  double transitions[2][2] = {};
  for (size_t i = 0; i + 1 < length; ++i) transitions[bits[i]][bits[i + 1]] += 1;

  // Logarithms throughout: a probability raised to the 127th power would
  // underflow long before its logarithm loses precision.
  const auto log2_of = [](double p) {
    return p > 0 ? std::log2(p) : -std::numeric_limits<double>::infinity();
  };
  const auto log2_transition = [&](int from, int to) {
    const double leaving = transitions[from][0] + transitions[from][1];
    return log2_of(leaving > 0 ? transitions[from][to] / leaving : 0.0);
  };
  const double p0 = length > 0 ? log2_of(zeros / static_cast<double>(length))
                               : -std::numeric_limits<double>::infinity();
  const double p1 = length > 0 ? log2_of(1.0 - zeros / static_cast<double>(length))
                               : -std::numeric_limits<double>::infinity();
  const double p00 = log2_transition(0, 0), p01 = log2_transition(0, 1);
  const double p10 = log2_transition(1, 0), p11 = log2_transition(1, 1);

  // A sum whose terms include -infinity times 0 would give NaN; none of the
  // exponents below is 0, so every product is -infinity or finite.
  return {
      p0 + 127 * p00,             // 00...0
      p0 + 64 * p01 + 63 * p10,   // 0101...01
      p0 + p01 + 126 * p11,       // 011...1
      p1 + p10 + 126 * p00,       // 100...0
      p1 + 64 * p10 + 63 * p01,   // 1010...10
      p1 + 127 * p11,             // 11...1
  };
}

double markov_estimate(const std::vector<unsigned char>& bits) {
  if (bits.size() < 2) return 0.0;
  const auto rows = markov_sequence_log2_probabilities(bits);
  const double most_likely = *std::max_element(rows.begin(), rows.end());
  return std::min(-most_likely / 128.0, 1.0);
}

double share_of_ones(const std::vector<unsigned char>& bits) {
  if (bits.empty()) return 0.0;
  double ones = 0;
  for (unsigned char b : bits) ones += b;
  return ones / static_cast<double>(bits.size());
}

double share_of_repeats(const std::vector<unsigned char>& bits) {
  if (bits.size() < 2) return 0.0;
  double repeats = 0;
  for (size_t i = 1; i < bits.size(); ++i) repeats += bits[i] == bits[i - 1];
  return repeats / static_cast<double>(bits.size() - 1);
}

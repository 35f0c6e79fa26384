/*
 * Estimates the min-entropy per bit of a sequence, held as one 0 or 1 per element, from how often
 * its overlapping tuples repeat, and measures the correlation of neighbouring bits. Tuples become
 * 64-bit keys, which are sorted and counted for one width at a time. The t-tuple estimate uses the
 * widths whose commonest tuple reaches the cutoff; the repeated-substring estimate goes on from
 * the next width. Both turn their highest per-bit probability into entropy through the same bound.
 */
#include "noise_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Each W-tuple of the bits (overlapping) as a 64-bit key: the bits
// themselves up to 64, beyond that a rolling polynomial hash, whose
// collisions among a few hundred thousand tuples have a chance near 2^-28.
std::vector<uint64_t> tuple_keys(const std::vector<unsigned char>& bits, size_t width) {
  std::vector<uint64_t> keys;
  if (width == 0 || width > bits.size()) return keys;
  keys.reserve(bits.size() - width + 1);
  if (width <= 64) {
    // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask separately.
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    uint64_t key = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
      key = ((key << 1) | bits[i]) & mask;
      // The first key is complete only after width bits: 1,0,1,1 at width 3 gives 101 and 011.
      if (i + 1 >= width) keys.push_back(key);
    }
    return keys;
  }
  const uint64_t base = 0x9e3779b97f4a7c15ULL;
  uint64_t top = 1;  // base^(width - 1)
  for (size_t i = 1; i < width; ++i) top *= base;
  uint64_t key = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    // The oldest bit leaves before the multiplication, while its weight is still base^(width - 1).
    // All of this wraps modulo 2^64, which unsigned arithmetic defines.
    if (i >= width) key -= top * (bits[i - width] + 1u);
    key = key * base + (bits[i] + 1u);
    if (i + 1 >= width) keys.push_back(key);
  }
  return keys;
}

struct tuple_counts {
  size_t most_common = 0;
  double equal_pairs = 0;  // sum over distinct tuples of C(count, 2)
};

tuple_counts count_tuples(const std::vector<unsigned char>& bits, size_t width) {
  std::vector<uint64_t> keys = tuple_keys(bits, width);
  std::sort(keys.begin(), keys.end());
  tuple_counts counts;
  for (size_t i = 0; i < keys.size();) {
    size_t end = i;
    while (end < keys.size() && keys[end] == keys[i]) ++end;
    const double run = static_cast<double>(end - i);
    counts.most_common = std::max(counts.most_common, end - i);
    // A run of 3 equal keys adds 3 pairs, a single key none.
    counts.equal_pairs += run * (run - 1) / 2;
    i = end;
  }
  return counts;
}

// Needs a length of at least 2, which both callers check. The cap at 1 keeps the result from going
// below zero. For p = 0.5 and 10001 bits, upper is about 0.5129 and the result about 0.963.
double bounded_min_entropy(double p, size_t length) {
  const double upper = std::min(
      1.0, p + 2.576 * std::sqrt(p * (1.0 - p) / static_cast<double>(length - 1)));
  return -std::log2(upper);
}

// t of the t-tuple estimate, and max P[i]^(1/i) over 1..t.
size_t largest_common_tuple(const std::vector<unsigned char>& bits, int cutoff, double* p_max) {
  size_t t = 0;
  *p_max = 0;
  for (size_t width = 1; width <= std::min(bits.size(), kLongestTuple); ++width) {
    const tuple_counts counts = count_tuples(bits, width);
    // A wider tuple occurs no more often than its own prefix, so no later width could reach the
    // cutoff again.
    if (counts.most_common < static_cast<size_t>(cutoff)) break;
    t = width;
    // The root makes widths comparable as a rate per bit: 20 of 98 tuples at width 3 is 0.204, or
    // about 0.589 per bit.
    const double p = static_cast<double>(counts.most_common) /
                     static_cast<double>(bits.size() - width + 1);
    *p_max = std::max(*p_max, std::pow(p, 1.0 / static_cast<double>(width)));
  }
  return t;
}

}  // namespace

double t_tuple_estimate(const std::vector<unsigned char>& bits, int cutoff) {
  double p_max = 0;
  if (bits.size() < 2 || largest_common_tuple(bits, cutoff, &p_max) == 0) return 0.0;
  return bounded_min_entropy(p_max, bits.size());
}

double longest_repeated_substring_estimate(const std::vector<unsigned char>& bits, int cutoff) {
  double ignored = 0;
  if (bits.size() < 2) return 0.0;
  const size_t first = largest_common_tuple(bits, cutoff, &ignored) + 1;
  // Stays negative if no tuple repeats even at the first width, which yields the full 1.0 below.
  double p_max = -1;
  for (size_t width = first; width <= std::min(bits.size(), kLongestTuple); ++width) {
    const tuple_counts counts = count_tuples(bits, width);
    if (counts.most_common < 2) break;
    const double tuples = static_cast<double>(bits.size() - width + 1);
    // The share of all pairs of positions that hold equal tuples. A repeat needs two tuples, so
    // the divisor is not zero here.
    const double p = counts.equal_pairs / (tuples * (tuples - 1) / 2);
    p_max = std::max(p_max, std::pow(p, 1.0 / static_cast<double>(width)));
  }
  // The cutoff was still met at the last width allowed, so the loop had nothing to measure;
  // callers must expect NaN.
  if (first > std::min(bits.size(), kLongestTuple)) return std::nan("");
  return p_max < 0 ? 1.0 : bounded_min_entropy(p_max, bits.size());
}

double lag_one_correlation(const std::vector<unsigned char>& bits) {
  if (bits.size() < 2) return 0.0;
  const double n = static_cast<double>(bits.size() - 1);
  double sum_x = 0, sum_y = 0, sum_xy = 0, sum_xx = 0, sum_yy = 0;
  for (size_t i = 0; i + 1 < bits.size(); ++i) {
    const double x = bits[i], y = bits[i + 1];
    sum_x += x;
    sum_y += y;
    sum_xy += x * y;
    sum_xx += x * x;
    sum_yy += y * y;
  }
  const double covariance = sum_xy - sum_x * sum_y / n;
  const double variance_x = sum_xx - sum_x * sum_x / n;
  const double variance_y = sum_yy - sum_y * sum_y / n;
  // A side with no variation would divide by zero. Constant bits therefore give 0, the same as
  // uncorrelated ones, while 0,1,0,1 gives -1.
  if (variance_x <= 0 || variance_y <= 0) return 0.0;
  return covariance / std::sqrt(variance_x * variance_y);
}

#ifndef QUORVEND_NOISE_STATISTICS_H
#define QUORVEND_NOISE_STATISTICS_H

// What the benchmark computes itself on the bits the collection loop kept,
// beyond the figures the sampler shows (bit_statistics.h): the two tuple
// estimates of NIST SP 800-90B and the correlation of neighbouring bits.

#include <cstddef>
#include <vector>

#include "bit_statistics.h"

// SP 800-90B 6.3.5, the t-tuple estimate, in bits per bit: t is the largest
// length whose most common t-tuple (overlapping, of the L - t + 1) occurs at
// least `cutoff` times (35 in the publication); with Q[i] that count for
// each i from 1 to t, P[i] = Q[i] / (L - i + 1), p = max P[i]^(1/i), the
// bound pu as for the most common value, and the result -log2(pu). No t
// (fewer than `cutoff` bits) gives 0. Runs of the same bit make long tuples
// common, which this estimate sees and the Markov estimate does not.
double t_tuple_estimate(const std::vector<unsigned char>& bits, int cutoff = 35);

// SP 800-90B 6.3.6, the longest repeated substring estimate, in bits per
// bit: for every length W from t + 1 (t as above) up to the longest that
// occurs at least twice, P_W = (the number of pairs of equal W-tuples) /
// C(L - W + 1, 2); p = max P_W^(1/W), bounded as above, result -log2(pu).
// Both estimates look at lengths up to kLongestTuple only (each length costs
// a sort of all tuples): a stream whose tuples still repeat beyond it is
// stuck, and its shorter tuples already give it next to nothing. When t
// reaches that length the repeated substring estimate has no length left
// and gives NaN; when no tuple longer than t repeats it gives 1.
inline constexpr size_t kLongestTuple = 512;
double longest_repeated_substring_estimate(const std::vector<unsigned char>& bits,
                                           int cutoff = 35);

// The correlation of each bit with the next (Pearson's coefficient over the
// L - 1 neighbouring pairs); 0 when either side never varies.
double lag_one_correlation(const std::vector<unsigned char>& bits);

#endif

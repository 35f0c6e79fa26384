#ifndef QUORVEND_NOISE_STATISTICS_H
#define QUORVEND_NOISE_STATISTICS_H

// What the benchmark computes itself on the bits the collection loop kept:
// four of the min-entropy estimates of NIST SP 800-90B and two plain
// descriptive figures. A sequence of bits is a vector of 0 and 1 values.

#include <array>
#include <cstddef>
#include <vector>

// The bits of the bytes in the order the loop collected them: the most
// significant bit of each byte first.
std::vector<unsigned char> unpack_bits(const unsigned char* bytes, size_t length);

// SP 800-90B 6.3.1, the most common value estimate, in bits per symbol: with
// p the share of the most common symbol among the L symbols, the upper bound
// pu = min(1, p + 2.576 sqrt(p (1 - p) / (L - 1))) and the result -log2(pu).
// Fewer than two symbols give 0.
double most_common_value_estimate(const std::vector<unsigned char>& symbols);

// SP 800-90B 6.3.3, the Markov estimate, for bits: base-2 logarithms of the
// probabilities of the six candidate most likely 128-bit sequences, in the
// publication's order: 00..0, 0101..01, 011..1, 100..0, 1010..10, 11..1. A
// transition out of a state that never occurs before the last bit has
// probability 0, so its sequences get -infinity.
std::array<double, 6> markov_sequence_log2_probabilities(const std::vector<unsigned char>& bits);

// The Markov estimate in bits per bit: min(-log2(pmax) / 128, 1), with pmax
// the largest of the six probabilities. Fewer than two bits give 0.
double markov_estimate(const std::vector<unsigned char>& bits);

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

// The share of 1 bits; 0 for no bits.
double share_of_ones(const std::vector<unsigned char>& bits);

// The correlation of each bit with the next (Pearson's coefficient over the
// L - 1 neighbouring pairs); 0 when either side never varies.
double lag_one_correlation(const std::vector<unsigned char>& bits);

#endif

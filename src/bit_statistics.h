#ifndef QUORVEND_BIT_STATISTICS_H
#define QUORVEND_BIT_STATISTICS_H

// Figures of the bits the collection loop keeps, for the sampler's block
// lines and the developers' tools: the shares of ones and of repeats, and
// the two min-entropy estimates of NIST SP 800-90B that need no more than
// those counts. A sequence of bits is a vector of 0 and 1 values.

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

// The share of 1 bits; 0 for no bits.
double share_of_ones(const std::vector<unsigned char>& bits);

// The share of bits equal to the bit before them, among the L - 1 that
// have one; 0 for fewer than two bits.
double share_of_repeats(const std::vector<unsigned char>& bits);

#endif

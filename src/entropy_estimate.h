#ifndef QUORVEND_ENTROPY_ESTIMATE_H
#define QUORVEND_ENTROPY_ESTIMATE_H

// Entropy of a block in whole bits, judged from the frequencies of its byte
// values: the Shannon entropy per byte times the length, rounded down, never
// more than 8 bits per byte. A length below 1 gives 0.
int estimate_entropy_bits(const unsigned char* block, int length);

#endif

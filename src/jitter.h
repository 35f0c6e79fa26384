#ifndef QUORVEND_JITTER_H
#define QUORVEND_JITTER_H

// The current wall-clock time in seconds, at microsecond resolution.
double current_time_seconds();

// Seconds that one sleep of 100 microseconds really took on the wall clock.
double measure_sleep_interval();

// Entropy of a block in whole bits, judged from the frequencies of its byte
// values: the Shannon entropy per byte times the length, rounded down, never
// more than 8 bits per byte. A length below 1 gives 0.
int estimate_entropy_bits(const unsigned char* block, int length);

#endif

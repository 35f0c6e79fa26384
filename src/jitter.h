#ifndef QUORVEND_JITTER_H
#define QUORVEND_JITTER_H

// The current wall-clock time in seconds, at microsecond resolution.
double current_time_seconds();

// Seconds that one sleep of 100 microseconds really took on the wall clock.
double measure_sleep_interval();

#endif

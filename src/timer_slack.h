#ifndef QUORVEND_TIMER_SLACK_H
#define QUORVEND_TIMER_SLACK_H

// Asks the kernel to end this thread's sleeps as close to their requested
// time as it can (a timer slack of 1 nanosecond instead of the default 50
// microseconds). Returns 0, or the error number of the refused request after
// writing a line with it to standard error. A refusal is not fatal: sleeps
// then only last longer, so blocks take longer to fill.
int request_fine_timer_slack();

#endif

#ifndef QUORVEND_ERROR_EXIT_H
#define QUORVEND_ERROR_EXIT_H

// Ends the process after a fatal error: one line on standard error with the
// message and the error number that stood on entry, one line to syslog at
// LOG_ERR, exit status 1. Nothing in it waits for long: the stderr line
// waits at most kLineWaitMilliseconds for its stream (diagnostics.h), and the
// syslog line is dropped when the log cannot take it at once.
[[noreturn]] void error_exit(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

#endif

#ifndef QUORVEND_DIAGNOSTICS_H
#define QUORVEND_DIAGNOSTICS_H

// Lines on the standard streams the daemon was started with, which may be a
// pipe or socket whose reader has gone (a journal stream that systemd has
// closed) or a file that may not grow (RLIMIT_FSIZE): a line that cannot be
// written is lost, and the daemon goes on or ends as it would have.

// Writes one short diagnostic line, formatted as by printf and cut to 255
// characters, to standard error in one write. The caller keeps its own error
// number: this may change errno.
void write_diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Around a write to a standard stream: while held, a write to a pipe or
// socket without a reader fails with EPIPE and one past the file size limit
// with EFBIG, instead of killing the process with SIGPIPE or SIGXFSZ. The
// release discards the signals such a write raised and unblocks them again;
// one that another process sent meanwhile is delivered, so that a SIGPIPE
// sent from outside still ends the daemon.
void hold_write_failure_signals();
void release_write_failure_signals();

#endif

#ifndef QUORVEND_DIAGNOSTICS_H
#define QUORVEND_DIAGNOSTICS_H

#include <sys/uio.h>

// Lines on the standard streams the daemon was started with, which may be a
// pipe or socket whose reader has gone (a journal stream that systemd has
// closed), a file that may not grow (RLIMIT_FSIZE), or a pipe, socket or
// terminal that nobody reads (a stuck log collector, a stopped terminal): a
// line that cannot be written at once or soon is lost, and the daemon goes
// on or ends as it would have.

// How long one line may wait, in all, for its stream to take it.
inline constexpr int kLineWaitMilliseconds = 100;

// Writes parts, one line, to fd, which the daemon shares with whoever
// started it and whose flags it therefore leaves alone. Each piece is at
// most PIPE_BUF bytes, which a pipe with room takes whole. A pipe is
// written without waiting through a description of its own, opened anew
// through /proc/self/fd, and a socket is sent to without waiting; either is
// waited for with poll only when it takes nothing. A terminal, and a pipe
// whose own description cannot be opened, are written only when poll finds
// them writable. Any other file (a regular file, /dev/kmsg) is written at
// once. Whatever the stream has not taken within kLineWaitMilliseconds is
// dropped, as is the line when the stream reports an error or hang-up (a
// pipe without a reader): no write then raises SIGPIPE at all. The write
// failure signals are held throughout.
void write_line(int fd, const iovec* parts, int count);

// Writes one short diagnostic line, formatted as by printf and cut to 255
// characters, to standard error with write_line. The caller keeps its own
// error number: this may change errno.
void write_diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Around a write to a standard stream: while held, a write to a pipe or
// socket without a reader fails with EPIPE and one past the file size limit
// with EFBIG, instead of killing the process with SIGPIPE or SIGXFSZ, and
// one to a terminal with tostop set, from a background process of it, is
// written instead of stopping the process with SIGTTOU. The
// release discards the signals such a write raised and unblocks them again;
// one that another process sent meanwhile is delivered, so that a SIGPIPE
// sent from outside still ends the daemon. (The kernel keeps one pending
// signal of a kind per thread: one sent to the thread alone, with tgkill,
// in the instant after the daemon's own write raised it, merges with that
// one and is lost.)
void hold_write_failure_signals();
void release_write_failure_signals();

#endif

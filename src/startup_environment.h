#ifndef QUORVEND_STARTUP_ENVIRONMENT_H
#define QUORVEND_STARTUP_ENVIRONMENT_H

// The process state the daemon inherits from whoever started it, made fit
// for a daemon before it opens anything. main calls these in the order they
// are declared.

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later lands there and receives the daemon's diagnostics or
// the banner. Open streams are left as they are: diagnostics go to the
// standard error the daemon was started with.
void open_closed_standard_streams();

// Closes every descriptor above 2, which the daemon would otherwise hold for
// its whole life. Uses close_range, and on a kernel without it (before 5.9)
// the entries of /proc/self/fd, or every number below the descriptor limit
// when /proc is not mounted.
void close_inherited_descriptors();

// Sets every ignored signal back to its default action and clears the signal
// mask, so that SIGTERM and its like end the daemon whatever its parent
// ignored or blocked. Only ignored signals survive an exec; handlers a
// runtime installed before main (a sanitizer's) are left alone.
void reset_inherited_signals();

// Around the one write of the banner: while held, a write to a pipe without
// a reader fails with EPIPE instead of killing the process; the release
// discards the SIGPIPE that such a write left pending and unblocks the
// signal again, so that one sent from outside still ends the daemon.
void hold_broken_pipe_signal();
void release_broken_pipe_signal();

#endif

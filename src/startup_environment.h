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
// its whole life. Uses close_range, and where that fails (a kernel before
// 5.9, a seccomp filter that refuses it) the entries of /proc/self/fd, or
// every number below the descriptor limit when /proc is not mounted.
void close_inherited_descriptors();

// Sets every ignored signal back to its default action and clears the signal
// mask, so that SIGTERM and its like end the daemon whatever its parent
// ignored or blocked. Only ignored signals survive an exec; handlers a
// runtime installed before main (a sanitizer's) are left alone.
void reset_inherited_signals();

// Whether the daemon is process 1 of its PID namespace: a container's
// command, or started by unshare --pid --fork. There it must not detach,
// because the foreground's exit ends the namespace and the kernel kills the
// background process with it; it collects in the foreground instead.
bool runs_as_process_one();

#endif

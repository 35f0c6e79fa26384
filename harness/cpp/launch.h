#ifndef QUORVEND_LAUNCH_H
#define QUORVEND_LAUNCH_H

// Starting the real binaries as a user starts them, and collecting what they
// leave behind: their output files, their exit status, and the background
// process of a daemon that detaches, which becomes a child of a launcher that
// reaps orphans. The tests and the benchmarks share it, so it needs nothing
// but the C and C++ libraries.

#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// Where a child's standard output and standard error go: each a file,
// created or truncated, or "" to keep the launcher's own.
struct redirection {
  std::string standard_output;
  std::string standard_error;
};

// Forks a child that sends its output where redirect says, then runs body
// and exits with its result (125 when a redirection fails). With terminal
// given, the child's standard streams are first put on a new
// pseudo-terminal, whose controlling side goes to *terminal. Returns the
// child's pid, or -1 when the fork fails.
pid_t start_child(const redirection& redirect, const std::function<int()>& body,
                  int* terminal = nullptr);

// Replaces this process with the program argv[0], found on PATH, and its
// arguments; exits with 127 when that fails. With program, a descriptor of
// the program's file (opened with O_PATH, say), runs that file instead, with
// argv as its arguments: that exec looks up no path, so it needs no access to
// the directories above the file, which the opener may have had and this
// process no longer has.
[[noreturn]] void exec_program(std::vector<std::string> argv, int program = -1);

// Starts argv as start_child does. prepare, when given, runs in the child
// after the redirection and just before the exec: it returns 0 to go on, or
// the status the child exits with instead.
pid_t launch_program(const redirection& redirect, std::vector<std::string> argv,
                     const std::function<int()>& prepare = {}, int* terminal = nullptr);

// Waits up to timeout_seconds for pid to end; kills it with SIGKILL after
// that. Returns the wait status, or -1 when it had to be killed or could not
// be waited for. usage, when given, receives the child's resource usage.
int wait_for_exit(pid_t pid, int timeout_seconds, rusage* usage = nullptr);

// The exit status of a process that exited, -1 for one that did not.
int exit_code(int status);

// A wait status in words: "exit status N", "killed by SIGNAME", or "not
// ended within its bound" (wait_for_exit's -1).
std::string describe_status(int status);

// Makes this process the reaper of its orphaned descendants: a daemon's
// detached background process becomes its child, to be found, watched and
// ended. Returns false when the kernel refuses.
bool become_subreaper();

// The processes whose parent is this process (any of its threads): its
// children, and the orphans it has adopted as their reaper.
std::vector<pid_t> child_processes();

// The first child other than foreground that is there within two seconds
// (the background process of a daemon whose foreground was foreground), or
// -1.
pid_t detached_child(pid_t foreground);

// Kills every child of this process with SIGKILL and collects it.
void end_children();

// Runs the rest of this program, where it may (root), in a PID namespace of
// its own, so that whatever it starts ends with it: to be called before any
// thread is started, first in every test program's main (test_main.cc)
// and first thing in a benchmark. The program forks a process 1 of a new
// PID namespace (with /proc mounted afresh in a private mount namespace),
// which runs the rest of the program as its child and ends the namespace
// when that child ends; it is itself killed when the original process is
// (CTest's time limit, say), which kills everything in the namespace. The
// original process waits and ends as the program did. Returns whether this process is so contained;
// where the namespace cannot be made (no privilege, no /proc to mount),
// the program runs as it is, uncontained.
bool contained_in_own_pid_namespace();

// For a child: a private mount namespace, where mounts neither leak out nor
// come in. Returns false on failure, with errno set.
bool enter_private_mounts();
// Mounts source over target (a bind mount). Returns false on failure, with
// errno set.
bool bind_over(const char* source, const char* target);

#endif

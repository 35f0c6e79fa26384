#ifndef QUORVEND_REAL_DAEMON_H
#define QUORVEND_REAL_DAEMON_H

// The real daemon (or the sampler) started as a user starts it, in the
// environment a test or a benchmark asks for: what stands at /dev/random,
// a /dev of its own, a program that runs it (strace, unshare), variables set
// for it alone (the fake clock's). No request of a program started here
// reaches this machine's pool: each runs against a stand-in pool
// (pool_stand_in.h), which answers every entropy request itself and
// records it. Like launch.h, it needs no GoogleTest, so that the benchmarks
// use it too.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "fake_clock.h"
#include "launch.h"
#include "pool_stand_in.h"

// What the daemon writes to standard output, once, before it detaches.
inline constexpr char kDaemonBanner[] =
    "quorvend v0.3, feeds the kernel's entropy pool from timer jitter\n\n";

// What stands at /dev/random for the started program.
enum class random_stand_in {
  // The kernel's random device: this machine's own, so that a daemon
  // started on it waits: this machine's kernel, with the newer random
  // driver, never makes it writable again once it is seeded (the older
  // driver of the 4.x lines would, whenever its pool fell below
  // write_wakeup_threshold). In a /dev of the program's own, a node of it
  // (1:8).
  kernel,
  // /dev/urandom (1:9): the same driver, always writable, so the daemon
  // runs its loop as on a starved machine.
  urandom,
  // The stand-in pool's device: writable while its model wants input.
  stand_in,
  // The null device: writable, but not a random device (ENOTTY).
  null,
  // A file of the caller's own, such as a FIFO or a regular file, bound over
  // /dev/random.
  file,
  // Nothing: only in a /dev of the program's own.
  missing,
};

struct daemon_devices {
  random_stand_in random = random_stand_in::kernel;
  // A /dev of the program's own, an empty tmpfs holding only the null
  // device, what stands at /dev/random and the socket log_socket as
  // /dev/log: no /dev/cpu_dma_latency unless latency_file stands there, no
  // terminals. Otherwise this
  // machine's /dev, with only /dev/random replaced.
  bool own_dev = false;
  std::string log_socket{};  // own_dev: appears as /dev/log, unless ""
  std::string file{};        // random_stand_in::file: what is bound over /dev/random
                             // (start_daemon sets it for random_stand_in::stand_in)
  // own_dev: a file of the caller's own (a FIFO, a regular file, a
  // terminal) bound over /dev/cpu_dma_latency, unless "".
  std::string latency_file{};
};

// In a child about to exec: a private mount namespace, unless devices
// leaves this machine's /dev as it is, and /dev as devices says. Returns
// false on failure, with errno set (EINVAL when nothing is to stand at
// /dev/random in this machine's /dev); when /dev/random is to be
// /dev/urandom, also false unless it now is.
bool set_up_devices(const daemon_devices& devices);

// How to run it.
struct daemon_start {
  std::string binary{};
  std::vector<std::string> args{};
  daemon_devices devices{};
  // The pool that answers its entropy requests: required.
  entropy_pool_stand_in* pool = nullptr;
  // A program that runs the binary, such as strace or unshare; the binary
  // and its arguments follow it.
  std::vector<std::string> wrapper{};
  // NAME=VALUE, for the binary alone, not for the wrapper (fake_clock).
  std::vector<std::string> environment{};
  // In the child, after the devices and just before the exec: 0 to go on,
  // or the status the child exits with instead.
  std::function<int()> prepare{};
  // Runs the binary as the user and group nobody (65534), without
  // supplementary groups, from a root start: after prepare the child changes
  // user and runs the binary through a descriptor it opened as root, so the
  // binary need not lie where that user can reach it (a build tree below a
  // 0700 home). No wrapper or environment, which would have to find it by
  // its path as that user.
  bool as_nobody = false;
};

// The statuses the child exits with, before the exec, when its devices
// cannot be set up (which needs root), when it cannot become nobody, and
// when the pool's filter cannot be installed.
inline constexpr int kDevicesNotSetUp = 120;
inline constexpr int kNotNobody = 124;
inline constexpr int kNotIntercepted = 119;

// Starts it as launch_program does: the wrapper, then env with the
// variables if there are any, then the binary and its arguments; in the
// child the devices are set up first, then the pool's filter is installed,
// then start.prepare runs. Returns the child's pid, or -1 (with errno EINVAL
// for as_nobody with a wrapper or an environment, or without a pool that
// listens).
pid_t start_daemon(const daemon_start& start, const redirection& redirect,
                   int* terminal = nullptr);

// strace with options, as a wrapper. Leak checking needs a thread of its
// own at exit, which the tracer prevents: the traced binary runs without it.
std::vector<std::string> tracer(const std::vector<std::string>& options);

// The fake clock (fake_clock.cc) as the environment of the binary: a wall
// clock that moves step_us per sleep, plus a pseudo-random 0 to jitter_us - 1,
// and first_extra_us more on every other sleep, the first included. The
// sanitizer runtime would refuse to come after a preloaded library, and
// checks no leaks then.
std::vector<std::string> fake_clock(int step_us, int jitter_us = 0, int first_extra_us = 0);
// The same for any script of the clock, the order of each pair's sleeps
// included (fake_clock.h).
std::vector<std::string> fake_clock(const fake_clock_script& script);

#endif

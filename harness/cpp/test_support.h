#ifndef QUORVEND_TEST_SUPPORT_H
#define QUORVEND_TEST_SUPPORT_H

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// read_file, exec_program, wait_for_exit, enter_private_mounts, bind_over
// and the rest of starting and collecting processes.
#include "launch.h"
// start_daemon and what it runs the daemon in, the stand-in pool that
// answers its entropy requests, and the parser of the sampler's lines.
#include "block_line.h"
#include "pool_stand_in.h"
#include "real_daemon.h"

// Standard error of a run of the real sampling loop without the lines of the
// bit tests ("health test failed: bit ...; this block is credited 0 bits"),
// which a machine whose cores are all busy can draw from blocks of any run:
// what else the run wrote must still be exactly what it was.
std::string without_bit_test_lines(const std::string& err);

// A fresh empty directory under /tmp, removed with its contents on
// destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Why tests that mount or change privileges cannot run here, or "" when they
// can: they need root and a private mount namespace.
std::string why_no_namespaces();

// Makes every later prctl(PR_SET_TIMERSLACK) of this process and of what it
// executes fail with EPERM, through a seccomp filter, as a kernel that
// refuses the request would. Returns false, with errno set, when the filter
// cannot be installed.
bool refuse_timer_slack_requests();
// Installs a seccomp filter that fails every process-creating call with
// EAGAIN, the error a full process table gives.
bool refuse_process_creation();

// Installs a seccomp filter that fails each of the system calls numbers
// (at most 250) with error, as a kernel that lacks them (ENOSYS) or refuses
// them would.
bool fail_system_calls(const std::vector<long>& numbers, int error);
// Installs a seccomp filter that kills the process (SIGSYS) at any system
// call but those numbers (at most 250).
bool allow_only_system_calls(const std::vector<long>& numbers);

// Runs body in a forked child whose standard error goes to a file; the child
// exits with body's result. Returns the wait status and what it wrote.
struct child_result {
  int status;
  std::string standard_error;
};
child_result run_in_child(const std::function<int()>& body);
// The same, with the child's entropy requests answered by pool.
child_result run_against_pool(const entropy_pool_stand_in& pool, const std::function<int()>& body);

// The line that the daemon and the sampler write when they cannot hold
// the latency request on /dev/cpu_dma_latency here (no device, no
// permission), or "" when they can: found by making the request, in a child.
std::string cpu_latency_refusal_line();

// Why the latency request cannot be held here, or "" when it can, told
// from this machine alone: /dev/cpu_dma_latency must be a character device
// that this process may open for writing.
std::string why_no_latency_device();

// The descriptor through which pid holds /dev/cpu_dma_latency open, or -1
// (read from /proc/PID/fd).
int cpu_latency_descriptor(pid_t pid);

// A syslog daemon's receiving end: a datagram socket bound to a path, or a
// stream socket (type SOCK_STREAM) whose senders end each line with a NUL.
class syslog_listener {
 public:
  explicit syslog_listener(const std::string& path, int type = 0);
  ~syslog_listener();
  // The next datagram, or "" when none arrives within timeout_seconds.
  // Datagrams that fill sent are passed over.
  std::string receive(int timeout_seconds);
  // Fills the socket's queue, as a log daemon that has stopped reading
  // leaves it: further sends wait, or fail with EAGAIN when they may not
  // wait. Returns false when that cannot be done.
  bool fill();

 private:
  int fd_;
  bool stream_;
  int filler_ = -1;
  std::string path_;
};

// The fixture of every test that starts the real daemon: this test process
// reaps orphans, so that the daemon's detached background process becomes
// its child, to be found, watched and ended; whatever a test leaves running
// is ended after it. Standard output and standard error go to files of the
// test's own directory. The daemon runs against pool_, which answers its
// entropy requests; after each test every request it made must have been
// RNDADDENTROPY with a whole block credited either 0 or the block's own
// estimate, worked out here.
class real_daemon_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void TearDown() override;

  // Starts it (binary QUORVEND_BINARY unless how names another; against
  // pool_ unless how names another pool) and, unless
  // wrapped, waits up to 30 s for its foreground process to end: returns
  // that wait status, 0 when wrapped. On a terminal, its standard streams
  // are a pseudo-terminal whose controlling side is terminal_.
  int start(daemon_start how, bool on_terminal = false);
  // The orphaned background process, now a child of this test process, or
  // -1 when there is none within two seconds.
  pid_t background() const { return detached_child(foreground_); }

  std::string out() const { return dir_.file("stdout"); }
  std::string err() const { return dir_.file("stderr"); }
  // Replaces pool_ with a fresh one playing driver, before a start.
  void use_pool(pool_driver driver) { pool_ = std::make_unique<entropy_pool_stand_in>(driver); }

  temp_dir dir_;
  std::unique_ptr<entropy_pool_stand_in> pool_ = std::make_unique<entropy_pool_stand_in>();
  pid_t foreground_ = -1;
  int terminal_ = -1;
};

// Whether strace is installed; the tests that trace skip without it.
bool strace_installed();

// Whether credit is the byte-frequency estimate of the bytes, worked out
// here apart from the daemon's code and another way: n log2 n minus the sum
// of c log2 c over the byte counts c, in long double, rounded down. Where
// that lies within 10^-6 of a whole number, either neighbour is taken.
::testing::AssertionResult is_the_estimate_of(int credit, const unsigned char* bytes,
                                              size_t length);

// Whether request is a block as the daemon must hand it over: RNDADDENTROPY
// with 2500 bytes, credited 0 or their estimate (is_the_estimate_of).
::testing::AssertionResult is_a_block_hand_off(const pool_request& request);

// The first block that the daemon or the sampler must make of the fake
// clock with these settings (fake_clock in real_daemon.h), worked out here
// from the clock's script: each sleep measured as the difference of two
// wall-clock readings, each taken as seconds in a double as the daemon takes
// them, equal pairs dropped, 1 when the first of a pair is the longer, the
// first bit of a byte its most significant.
std::vector<unsigned char> first_block_of_fake_clock(int step_us, int jitter_us = 0,
                                                     int first_extra_us = 0);
// The same for any script of the clock.
std::vector<unsigned char> first_block_of_fake_clock(fake_clock_script clock);

#endif

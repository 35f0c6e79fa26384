// The real binary, started as a user starts it: the foreground writes the
// banner and exits, the background process is collected here because this
// test process makes itself the reaper of its orphaned descendants.

#include <asm/unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <algorithm>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/capability.h>
#include <sys/xattr.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

const char kNotPrivileged[] =
    "not privileged to credit entropy (CAP_SYS_ADMIN): the kernel will refuse the first "
    "block, which ends the daemon\n";

// Whether this process holds CAP_SYS_ADMIN, as its status file says; the
// daemon started from here holds it if this process does.
bool holds_sys_admin() {
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find("CapEff:\t");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> CAP_SYS_ADMIN) & 1;
}

// What the daemon started from here writes on standard error before it
// detaches.
std::string start_lines() { return holds_sys_admin() ? "" : kNotPrivileged; }

// What a test asks of the daemon beyond what stands at /dev/random.
struct launch {
  daemon_devices devices;
  bool drop_sys_admin = false;   // removes CAP_SYS_ADMIN before the exec
  bool unprivileged = false;     // runs the daemon as the user and group nobody
  bool refuse_fork = false;      // makes every fork fail with EAGAIN
  bool refuse_timer_slack = false;  // makes the timer slack request fail with EPERM
  bool stdout_on_terminal = false;
  std::vector<std::string> args;
  std::vector<std::string> wrapper;  // a program that runs the daemon, such as strace
};

// In the child, after the redirection and the devices: the privileges and
// the faults how asks for. Returns 0, or the status that says which step
// failed.
int take_privileges_and_plant_faults(const launch& how) {
  if (how.drop_sys_admin && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == -1) return 123;
  // Leak checking needs a thread of its own at exit, which a refused fork
  // prevents.
  if (how.refuse_fork) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // Last, since the filters hold for every call after them.
  if (how.refuse_fork && !refuse_process_creation()) return 126;
  if (how.refuse_timer_slack && !refuse_timer_slack_requests()) return 126;
  return 0;
}

class Daemon : public real_daemon_test {
 protected:
  void need_namespaces() {
    why_not_ = why_no_namespaces();
    if (!why_not_.empty()) GTEST_SKIP() << why_not_;
  }

  // For the cases run as nobody, which reaches the binary through a
  // descriptor wherever it lies, but must be let execute it by its mode:
  // why it cannot, or "".
  static std::string why_nobody_cannot_run_it() {
    struct stat binary {};
    if (stat(QUORVEND_BINARY, &binary) == 0 && (binary.st_mode & S_IXOTH)) return "";
    return std::string(QUORVEND_BINARY) +
           " is not executable by other users (built under umask 077?): chmod o+x it, or "
           "build under umask 022";
  }

  // Starts the daemon and waits for its foreground process to end.
  int start(const launch& how) {
    return real_daemon_test::start(
        {.args = how.args,
         .devices = how.devices,
         .wrapper = how.wrapper,
         .prepare = [&] { return take_privileges_and_plant_faults(how); },
         .as_nobody = how.unprivileged},
        how.stdout_on_terminal);
  }

  std::string why_not_;
};

bool within_seconds(int seconds, const std::function<bool()>& condition) {
  for (int tries = 0; tries < seconds * 50; ++tries) {
    if (condition()) return true;
    usleep(20 * 1000);
  }
  return condition();
}

struct process_usage {
  char state;
  long cpu_ticks;
  long voluntary_switches;
};

process_usage usage_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  process_usage usage{};
  std::string skip;
  fields >> usage.state;
  for (int field = 4; field <= 13; ++field) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  usage.cpu_ticks = user + system;
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("voluntary_ctxt_switches:");
  usage.voluntary_switches = std::atol(status.c_str() + at + strlen("voluntary_ctxt_switches:"));
  return usage;
}

TEST_F(Daemon, BannerIsWrittenOnceBeforeTheForegroundExitsAndArgumentsAreIgnored) {
  launch how;
  how.args = {"--help", "-v", "stop"};
  EXPECT_EQ(exit_code(start(how)), 0);
  // Already in the file while the background process still runs.
  EXPECT_EQ(read_file(out()), kDaemonBanner);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(kill(daemon, SIGTERM), 0);
  const int status = wait_for_exit(daemon, 10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(read_file(out()), kDaemonBanner);
  EXPECT_EQ(read_file(err()), start_lines());
}

TEST_F(Daemon, BannerReachesATerminal) {
  launch how;
  how.stdout_on_terminal = true;
  EXPECT_EQ(exit_code(start(how)), 0);
  // Read for at most 10 s: a short banner must fail the comparison, not
  // wait for more.
  std::string seen;
  char chunk[256];
  ssize_t size;
  pollfd terminal = {terminal_, POLLIN, 0};
  while (seen.size() < strlen(kDaemonBanner) + 2 && poll(&terminal, 1, 10 * 1000) == 1 &&
         (size = read(terminal_, chunk, sizeof chunk)) > 0)
    seen.append(chunk, size);
  EXPECT_EQ(seen, "quorvend v0.3, feeds the kernel's entropy pool from timer jitter\r\n\r\n");
}

// Whether pid is blocked in its wait for demand, within 10 s: the poll
// without a time-out, not the check before every pair, which polls with a
// time-out of 0 and can be caught there while it is preempted. The C
// library's poll is the poll call where the architecture has one and ppoll
// where it has not (arm64); /proc/PID/syscall gives the number and the
// arguments, the third being poll's time-out (-1) or ppoll's (no pointer).
bool reaches_its_wait(pid_t pid) {
  const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  for (int tries = 0; tries < 500; ++tries) {
    std::istringstream call(read_file(syscall_file));
    std::string number, fds, count, timeout;
    call >> number >> fds >> count >> timeout;
#ifdef __NR_poll
    if (number == std::to_string(__NR_poll) &&
        (timeout == "0xffffffffffffffff" || timeout == "0xffffffff"))
      return true;
#endif
    if (number == std::to_string(__NR_ppoll) && timeout == "0x0") return true;
    usleep(20 * 1000);
  }
  return false;
}

// The kernel here has long been seeded, and its newer random driver never
// makes /dev/random writable again after that (the older driver of the 4.x
// lines would, whenever its pool fell below write_wakeup_threshold, which
// the pool's models below play): the background process must sit in poll,
// idle, not keeping the processors out of deep idle, with the timer slack it
// got, until SIGTERM ends it.
struct waiting_case {
  const char* name;
  bool refuse_timer_slack;
  // On standard error after what the start writes (start_lines).
  const char* line;
  // Its timer slack: 1 ns, or, when the request is refused, this test
  // process's own, which it inherits.
  bool fine_slack;
};

void PrintTo(const waiting_case& c, std::ostream* os) { *os << c.name; }

class WaitingDaemon : public Daemon, public ::testing::WithParamInterface<waiting_case> {};

std::string timer_slack_of(const std::string& pid) {
  return read_file("/proc/" + pid + "/timerslack_ns");
}

TEST_P(WaitingDaemon, SleepsInItsWaitWithoutCpuUntilSigterm) {
  launch how;
  how.refuse_timer_slack = GetParam().refuse_timer_slack;
  EXPECT_EQ(exit_code(start(how)), 0);
  EXPECT_EQ(read_file(out()), kDaemonBanner);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(reaches_its_wait(daemon))
      << read_file("/proc/" + std::to_string(daemon) + "/syscall");
  const process_usage before = usage_of(daemon);
  sleep(2);
  const process_usage after = usage_of(daemon);
  EXPECT_EQ(after.state, 'S');
  EXPECT_EQ(after.cpu_ticks, before.cpu_ticks);
  EXPECT_EQ(after.voluntary_switches, before.voluntary_switches);
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);
  EXPECT_EQ(read_file(err()), start_lines() + GetParam().line);
  // Only root may read another process's slack; without it the file is empty.
  if (geteuid() == 0) {
    EXPECT_EQ(timer_slack_of(std::to_string(daemon)),
              GetParam().fine_slack ? "1\n" : timer_slack_of("self"));
  }
  kill(daemon, SIGTERM);
  const int status = wait_for_exit(daemon, 10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingDaemon,
    ::testing::Values(waiting_case{"with_one_nanosecond_of_timer_slack", false, "", true},
                      // One line, and the daemon goes on.
                      waiting_case{"timer_slack_refused", true,
                                   "prctl(PR_SET_TIMERSLACK) failed: 1\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Daemon, FailedDetachIsFatalInTheForeground) {
  if (geteuid() != 0) GTEST_SKIP() << "installing the fork filter from here needs root";
  launch how;
  how.refuse_fork = true;
  EXPECT_EQ(exit_code(start(how)), 1);
  EXPECT_EQ(read_file(out()), kDaemonBanner);
  EXPECT_EQ(read_file(err()),
            "failed to become daemon process: errno=11 (if applicable) -> "
            "Resource temporarily unavailable\n");
}

struct refusal_case {
  const char* name;
  daemon_devices devices;
  bool drop_sys_admin;
  // The lines on standard error, after any that says the latency request
  // cannot be made here, unless the case itself takes the request away.
  const char* line;
  bool unprivileged = false;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class RefusedHandOff : public Daemon, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(RefusedHandOff, EndsTheDaemonWithStatusZeroAfterOneLine) {
  need_namespaces();
  if (!why_not_.empty()) return;
  launch how;
  how.devices = GetParam().devices;
  how.drop_sys_admin = GetParam().drop_sys_admin;
  how.unprivileged = GetParam().unprivileged;
  const bool keeps_latency_device = !how.devices.own_dev && !how.unprivileged;
  if (how.unprivileged && access("/dev/cpu_dma_latency", F_OK) != 0)
    GTEST_SKIP() << "no /dev/cpu_dma_latency here to be refused";
  if (how.unprivileged && !why_nobody_cannot_run_it().empty())
    GTEST_SKIP() << why_nobody_cannot_run_it();
  const std::string expected =
      std::string(how.drop_sys_admin || how.unprivileged ? kNotPrivileged : "") +
      (keeps_latency_device ? cpu_latency_refusal_line() : "") + GetParam().line;
  EXPECT_EQ(exit_code(start(how)), 0);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  // One whole block is collected first: 20,000 kept pairs of real sleeps,
  // whose bits a busy machine can make fail a bit test.
  EXPECT_EQ(exit_code(wait_for_exit(daemon, 240)), 0);
  EXPECT_EQ(without_bit_test_lines(read_file(err())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHandOff,
    ::testing::Values(
        refusal_case{"without_cap_sys_admin", {random_stand_in::urandom}, true,
                     "ioctl(RNDADDENTROPY) failed: 1\n"},
        refusal_case{"not_a_random_device", {random_stand_in::null}, false,
                     "ioctl(RNDADDENTROPY) failed: 25\n"},
        // Without the latency request the block is collected all the same,
        // after one line; the refusal is the kernel's, for lack of privilege.
        // /dev/urandom as /dev/random in a /dev of its own: no
        // /dev/cpu_dma_latency.
        refusal_case{"without_the_latency_device",
                     {.random = random_stand_in::urandom, .own_dev = true}, true,
                     "Failed to open /dev/cpu_dma_latency: 2\n"
                     "ioctl(RNDADDENTROPY) failed: 1\n"},
        refusal_case{"without_permission_for_the_latency_request",
                     {random_stand_in::urandom}, false,
                     "Failed to open /dev/cpu_dma_latency: 13\n"
                     "ioctl(RNDADDENTROPY) failed: 1\n",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the capability the daemon says so, in the foreground, and starts
// all the same: here it then waits, since the kernel wants nothing.
struct privilege_case {
  const char* name;
  bool unprivileged;
  bool drop_sys_admin;
  const char* standard_error;
};

void PrintTo(const privilege_case& c, std::ostream* os) { *os << c.name; }

class StartedWithout : public Daemon, public ::testing::WithParamInterface<privilege_case> {};

TEST_P(StartedWithout, CapabilitySaysSoBeforeDetachingAndStarts) {
  if (geteuid() != 0 || !holds_sys_admin())
    GTEST_SKIP() << "changing user and capabilities needs root with CAP_SYS_ADMIN";
  if (GetParam().unprivileged && !why_nobody_cannot_run_it().empty())
    GTEST_SKIP() << why_nobody_cannot_run_it();
  launch how;
  how.unprivileged = GetParam().unprivileged;
  how.drop_sys_admin = GetParam().drop_sys_admin;
  EXPECT_EQ(exit_code(start(how)), 0);
  // The background process may add the line of a refused latency request,
  // which is not this test's business.
  const auto own_lines = [&] {
    std::istringstream lines(read_file(err()));
    std::string kept;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Failed to open /dev/cpu_dma_latency: ", 0) != 0) kept += line + "\n";
    return kept;
  };
  EXPECT_EQ(own_lines(), GetParam().standard_error);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(reaches_its_wait(daemon));
  EXPECT_EQ(read_file(out()), kDaemonBanner);
  EXPECT_EQ(own_lines(), GetParam().standard_error);
  kill(daemon, SIGTERM);
  const int status = wait_for_exit(daemon, 10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartedWithout,
    ::testing::Values(privilege_case{"a_user", true, false, kNotPrivileged},
                      privilege_case{"root_lacking_it", false, true, kNotPrivileged},
                      privilege_case{"control_root_holding_it", false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// On a device that always wants input the daemon collects block after
// block. The first block the health tests pass is credited its estimate. On
// a busy machine the kept bits of some blocks before it can fail a bit test
// (their first sleeps the longer for dozens of pairs in a row): those are
// credited 0, each after one line naming a bit test; the clock itself must
// never fail. The pool holds its answer to the credited block, so that the
// daemon can start no other block before it is stopped: every line on
// standard error belongs to a block the pool has seen.
// A copy of the daemon whose file capabilities put CAP_SYS_ADMIN in the
// permitted set alone: a user who runs it holds the capability, but not in
// its effective set, which is the one the kernel asks for. Returns false
// when the copy cannot be made (a file system without security xattrs).
bool make_permitted_only_copy(const std::string& path) {
  const std::string binary = read_file(QUORVEND_BINARY);
  const int copy = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (copy == -1) return false;
  const bool written = write(copy, binary.data(), binary.size()) ==
                       static_cast<ssize_t>(binary.size());
  close(copy);
  vfs_cap_data capabilities{};
  capabilities.magic_etc = VFS_CAP_REVISION_2;  // without VFS_CAP_FLAGS_EFFECTIVE
  capabilities.data[0].permitted = CAP_TO_MASK(CAP_SYS_ADMIN);
  return written && chmod(path.c_str(), 0755) == 0 &&
         setxattr(path.c_str(), "security.capability", &capabilities, XATTR_CAPS_SZ_2, 0) == 0;
}

TEST_F(Daemon, CapabilityHeldOnlyAsPermittedIsNotEnoughAndSaysSo) {
  if (geteuid() != 0 || !holds_sys_admin())
    GTEST_SKIP() << "setting file capabilities and changing user needs root with CAP_SYS_ADMIN";
  if (!why_nobody_cannot_run_it().empty()) GTEST_SKIP() << why_nobody_cannot_run_it();
  const std::string copy = std::string(QUORVEND_BINARY) + "-permitted-only-" +
                           std::to_string(getpid());
  const bool made = make_permitted_only_copy(copy);
  if (!made) {
    unlink(copy.c_str());
    GTEST_SKIP() << "no file capabilities on the build tree's file system";
  }
  const int started = real_daemon_test::start({.binary = copy, .as_nobody = true});
  const pid_t daemon = background();
  EXPECT_EQ(exit_code(started), 0);
  ASSERT_GT(daemon, 0);
  // The background process holds it permitted, not effective.
  const std::string status = read_file("/proc/" + std::to_string(daemon) + "/status");
  const auto set = [&](const char* name) {
    const auto at = status.find(std::string(name) + ":\t");
    return at == std::string::npos ? -1 : static_cast<int>((std::stoull(status.substr(at + 8, 16), nullptr, 16) >> CAP_SYS_ADMIN) & 1);
  };
  EXPECT_EQ(set("CapPrm"), 1) << status;
  EXPECT_EQ(set("CapEff"), 0) << status;
  EXPECT_TRUE(reaches_its_wait(daemon));
  std::istringstream lines(read_file(err()));
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first + "\n", kNotPrivileged);
  end_children();
  unlink(copy.c_str());
}

TEST_F(Daemon, PoolReceivesEachBlockWithItsOwnEstimate) {
  need_namespaces();
  if (!why_not_.empty()) return;
  pool_->hold_answers(60 * 1000, true);
  launch how;
  how.devices = {random_stand_in::urandom};
  start(how);
  ASSERT_TRUE(within_seconds(240, [&] { return pool_->holding(); }))
      << "no credited block within 240 s; " << pool_->requests().size() << " credited 0";
  const std::string err_text = read_file(err());
  end_children();
  ASSERT_TRUE(pool_->wait_for(10, [](const auto& requests) {
    return !requests.empty() && requests.back().entropy_count > 0;
  }));
  const std::vector<pool_request> records = pool_->requests();
  const pool_request& last = records.back();
  EXPECT_TRUE(is_a_block_hand_off(last)) << describe_request(last);
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].entropy_count, 0) << describe_request(records[i]);
    EXPECT_EQ(records[i].answer, 0) << describe_request(records[i]);
  }
  // After the line of a refused latency request, if any, which comes first:
  // one bit test's line for each block credited 0, and none for the block
  // credited.
  const std::string refusal = cpu_latency_refusal_line();
  EXPECT_EQ(err_text.substr(0, refusal.size()), refusal);
  std::istringstream lines(err_text.substr(std::min(refusal.size(), err_text.size())));
  size_t line_count = 0;
  for (std::string l; std::getline(lines, l); ++line_count)
    EXPECT_TRUE(l == "health test failed: bit repetition count; this block is credited 0 bits" ||
                l == "health test failed: bit adaptive proportion; this block is credited 0 bits" ||
                l == "health test failed: bit serial correlation; this block is credited 0 bits")
        << l;
  EXPECT_EQ(line_count, records.size() - 1);
  if (records.size() > 1) std::cout << records.size() - 1 << " blocks credited 0 before\n";
}

// Every sleep the collecting daemon asks of the kernel is one of 100 us,
// as strace sees the calls: a longer one would only make blocks slower,
// which nothing else notices. Stopped long before its first block.
TEST_F(Daemon, SleepsOneHundredMicrosecondsAtATime) {
  need_namespaces();
  if (!why_not_.empty()) return;
  if (!strace_installed()) GTEST_SKIP() << "strace is not installed";
  const std::string trace = dir_.file("trace");
  launch how;
  how.devices = {random_stand_in::urandom};
  how.wrapper = tracer({"-f", "--seccomp-bpf", "-o", trace, "-e", "trace=/nanosleep"});
  start(how);
  // A block takes at least 40000 sleeps of 100 us, 4 s.
  std::vector<std::string> sleeps;
  for (int waited = 0; waited < 60 && sleeps.size() < 200; ++waited) {
    usleep(50 * 1000);
    sleeps.clear();
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);)
      if (line.find("nanosleep(") != std::string::npos) sleeps.push_back(line);
  }
  end_children();
  ASSERT_GE(sleeps.size(), 200u) << read_file(trace);
  for (const std::string& line : sleeps)
    EXPECT_NE(line.find("{tv_sec=0, tv_nsec=100000}"), std::string::npos) << line;
  // Nothing handed over before its first block, as the pool, which sees
  // every request, says.
  EXPECT_TRUE(pool_->requests().empty()) << describe_request(pool_->requests().front());
}

// Blocked in its wait for demand, and still there a second later without
// having used the processor or woken up.
void expect_idle_in_its_wait(pid_t daemon) {
  ASSERT_TRUE(reaches_its_wait(daemon))
      << read_file("/proc/" + std::to_string(daemon) + "/syscall");
  const process_usage before = usage_of(daemon);
  sleep(1);
  const process_usage after = usage_of(daemon);
  EXPECT_EQ(after.cpu_ticks, before.cpu_ticks);
  EXPECT_EQ(after.voluntary_switches, before.voluntary_switches);
}

TEST_F(Daemon, KeepsTheProcessorsOutOfDeepIdleFromThePoolsDemandToAWaitThatBlocks) {
  need_namespaces();
  if (!why_not_.empty()) return;
  if (!strace_installed()) GTEST_SKIP() << "strace is not installed";
  const std::string no_device = why_no_latency_device();
  if (!no_device.empty()) GTEST_SKIP() << no_device;
  launch how;
  // The pool's device, whose demand the test sets: the pool takes the
  // block, holding the daemon 3 s at the request.
  how.devices = {.random = random_stand_in::stand_in};
  pool_->hold_answers(3000);
  // The writes are traced, which only the tracer sees: the latency
  // request's value on the daemon's own descriptor, whatever other programs
  // ask of the device. One file a process (-ff): no other process's call
  // can split a line of the daemon's in two ("<unfinished ...>", then
  // "<... write resumed>").
  how.wrapper = tracer({"-ff", "--seccomp-bpf", "-x", "-o", dir_.file("trace"), "-e",
                        "trace=write"});
  start(how);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  const std::string fdinfo = "/proc/" + std::to_string(daemon) + "/fdinfo/";

  // Collecting: held, on a descriptor above the standard streams that no
  // program it might start inherits.
  ASSERT_TRUE(within_seconds(10, [&] { return cpu_latency_descriptor(daemon) != -1; }));
  const int held = cpu_latency_descriptor(daemon);
  EXPECT_GT(held, 2);
  unsigned flags = 0;
  const std::string info = read_file(fdinfo + std::to_string(held));
  ASSERT_EQ(sscanf(info.c_str() + info.find("flags:"), "flags: %o", &flags), 1) << info;
  EXPECT_TRUE(flags & O_CLOEXEC) << info;

  // Satisfied in the middle of a block: released before the wait.
  pool_->want_input(false);
  expect_idle_in_its_wait(daemon);
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);

  // Wanting input again: held again, and through the block's hand-off.
  pool_->want_input(true);
  EXPECT_TRUE(within_seconds(10, [&] { return cpu_latency_descriptor(daemon) != -1; }));
  ASSERT_TRUE(within_seconds(240, [&] { return pool_->holding(); }))
      << "no hand-off within 240 s";
  EXPECT_NE(cpu_latency_descriptor(daemon), -1);

  // Satisfied by the block: released after the hand-off, before the wait.
  pool_->want_input(false);
  expect_idle_in_its_wait(daemon);
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);
  // A block of real sleeps on a busy machine can draw a bit test's line.
  EXPECT_EQ(without_bit_test_lines(read_file(err())), "");
  kill(daemon, SIGKILL);
  wait_for_exit(foreground_, 30);

  // Each time held, the request was 0 us, written as 32 bits on the held
  // descriptor. (The sanitizers' runtime writes to a pipe of its own.)
  const std::string trace = read_file(dir_.file("trace") + "." + std::to_string(daemon));
  std::istringstream lines(trace);
  int requests = 0;
  for (std::string call; std::getline(lines, call);) {
    if (call.rfind("write(" + std::to_string(held) + ",", 0) != 0) continue;
    // strace pads the answer to a column.
    const auto answer = call.rfind(" = ");
    ASSERT_NE(answer, std::string::npos) << call;
    EXPECT_EQ(call.substr(0, call.find_last_not_of(' ', answer) + 1) + call.substr(answer),
              "write(" + std::to_string(held) + ", \"\\x00\\x00\\x00\\x00\", 4) = 4");
    ++requests;
  }
  EXPECT_GE(requests, 2) << trace;
}

// The pool's drivers as the stand-in models them, the pool's demand shown
// on its device. The daemon runs on the fake clock with jitter, whose
// blocks pass the health tests and take a fraction of a second each, or
// without jitter, whose blocks fail them and are credited 0.
class PoolModel : public Daemon {
 protected:
  pid_t start_on(pool_driver driver, int jitter_us) {
    use_pool(driver);
    real_daemon_test::start(
        {.devices = {.random = random_stand_in::stand_in}, .environment = fake_clock(100, jitter_us)});
    return background();
  }
  bool handed_over(size_t count, int seconds = 60) {
    return pool_->wait_for(seconds, [&](const auto& requests) { return requests.size() >= count; });
  }
  // Back in its wait for demand, and there, idle, a second later, the pool
  // having seen nothing more of it.
  void expect_back_in_its_wait(pid_t daemon) {
    const size_t seen = pool_->requests().size();
    expect_idle_in_its_wait(daemon);
    EXPECT_EQ(pool_->requests().size(), seen) << describe_request(pool_->requests().back());
    EXPECT_FALSE(pool_->wants_input());
  }
};

// The older driver's pool wants input below write_wakeup_threshold: the
// daemon feeds it once, goes back to its wait once a block has lifted it
// above, and feeds it again each time a reader has drained it below.
TEST_F(PoolModel, OlderDriverIsFedWheneverDrainedBelowItsThreshold) {
  need_namespaces();
  if (!why_not_.empty()) return;
  const pid_t daemon = start_on(pool_driver::older, 40);
  ASSERT_GT(daemon, 0);
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(handed_over(round)) << "round " << round << ": " << read_file(err());
    const pool_request last = pool_->requests().back();
    EXPECT_GT(last.entropy_count, 0) << describe_request(last);
    EXPECT_EQ(last.answer, 0) << describe_request(last);
    EXPECT_GE(pool_->entropy_avail(), kOlderWakeupThreshold);
    expect_back_in_its_wait(daemon);
    // A reader takes the pool to just below the threshold.
    pool_->drain(pool_->entropy_avail() - kOlderWakeupThreshold + 1);
    // It wants input, unless the daemon's next block (fast on the fake
    // clock) has already lifted it again, which the pool then records.
    EXPECT_TRUE(pool_->wants_input() || handed_over(round + 1, 5));
  }
  ASSERT_TRUE(handed_over(4));
  expect_back_in_its_wait(daemon);
}

// The newer driver wants input until 256 bits are credited, then never
// again: after its first credited block the daemon waits for good.
TEST_F(PoolModel, NewerDriverIsFedUntilItsFirstCreditedBlock) {
  need_namespaces();
  if (!why_not_.empty()) return;
  const pid_t daemon = start_on(pool_driver::newer, 40);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(handed_over(1)) << read_file(err());
  EXPECT_GT(pool_->requests().front().entropy_count, 0);
  EXPECT_EQ(pool_->entropy_avail(), kNewerReadyBits);
  expect_back_in_its_wait(daemon);
  sleep(1);
  EXPECT_EQ(pool_->requests().size(), 1u) << describe_request(pool_->requests().back());
}

// A block credited 0 satisfies no driver: the daemon goes on collecting.
TEST_F(PoolModel, BlocksCreditedZeroLeaveTheNewerDriverWanting) {
  need_namespaces();
  if (!why_not_.empty()) return;
  const pid_t daemon = start_on(pool_driver::newer, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(handed_over(3)) << read_file(err());
  for (const pool_request& request : pool_->requests())
    EXPECT_EQ(request.entropy_count, 0) << describe_request(request);
  EXPECT_EQ(pool_->entropy_avail(), 0);
  EXPECT_TRUE(pool_->wants_input());
}

// A wall clock that stands still (the fake clock without a step) gives
// equal pairs and no bits, for ever: the request made for the first pairs
// is dropped once the clock has stood still through many, while the
// daemon goes on measuring. /dev/random is the null device, which always
// wants input and takes no block.
TEST_F(Daemon, DropsTheLatencyRequestWhileTheClockStandsStill) {
  need_namespaces();
  if (!why_not_.empty()) return;
  if (!strace_installed()) GTEST_SKIP() << "strace is not installed";
  const std::string no_device = why_no_latency_device();
  if (!no_device.empty()) GTEST_SKIP() << no_device;
  const std::string trace = dir_.file("trace");
  real_daemon_test::start({.devices = {random_stand_in::null},
                           .wrapper = tracer({"-f", "--seccomp-bpf", "-o", trace, "-e",
                                              "trace=openat,close"}),
                           .environment = fake_clock(0)});
  pid_t daemon = -1;
  for (int tries = 0; tries < 5 && daemon <= 0; ++tries) daemon = background();
  ASSERT_GT(daemon, 0);
  // Opened, then closed: the descriptor that the open returned.
  const auto opened_and_closed = [&] {
    const std::string calls = read_file(trace);
    const auto open = calls.find("\"/dev/cpu_dma_latency\"");
    if (open == std::string::npos) return false;
    const auto answer = calls.find(" = ", open);
    if (answer == std::string::npos) return false;
    const std::string fd = std::to_string(std::atoi(calls.c_str() + answer + 3));
    return calls.find("close(" + fd + ")", answer) != std::string::npos;
  };
  EXPECT_TRUE(within_seconds(10, opened_and_closed)) << read_file(trace);
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);
  // Still measuring: one line, the first alarm of the block that never
  // fills, and no wait.
  const process_usage before = usage_of(daemon);
  usleep(200 * 1000);
  EXPECT_GT(usage_of(daemon).cpu_ticks, before.cpu_ticks);
  EXPECT_EQ(read_file(err()),
            start_lines() + "health test failed: repetition count; this block is credited 0 bits\n");
  kill(daemon, SIGKILL);
  wait_for_exit(foreground_, 30);
}

}  // namespace

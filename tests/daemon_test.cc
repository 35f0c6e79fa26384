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
#include <grp.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/capability.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "entropy_estimate.h"
#include "test_support.h"

namespace {

const char kBanner[] = "quorvend v0.3, feeds the kernel's entropy pool from timer jitter\n\n";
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

enum class device {
  host,
  urandom_as_random,
  null_as_random,
  missing,
  // /dev/urandom as /dev/random in an otherwise empty /dev: no
  // /dev/cpu_dma_latency.
  urandom_alone,
  // device_file, a FIFO, over /dev/random: writable while its buffer has
  // room, which the test fills and drains.
  fifo_as_random,
};

struct launch {
  device dev = device::host;
  std::string log_socket;        // appears as /dev/log when dev is missing
  std::string device_file;       // a file of the test's own the device set-up uses
  bool drop_sys_admin = false;   // removes CAP_SYS_ADMIN before the exec
  bool unprivileged = false;     // runs the daemon as the user and group nobody
  bool refuse_fork = false;      // makes every fork fail with EAGAIN
  bool refuse_timer_slack = false;  // makes the timer slack request fail with EPERM
  bool stdout_on_terminal = false;
  std::vector<std::string> args;
  std::vector<std::string> wrapper;  // a program that runs the daemon, such as strace
};

struct started {
  pid_t foreground = -1;
  int pty_master = -1;
};

bool create_placeholder(const char* path) {
  const int made = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return made != -1 && close(made) == 0;
}

// /dev/urandom is carried across the empty /dev on placeholder, a file
// outside it, onto which it is bound first.
bool only_urandom_as_random(const std::string& placeholder) {
  return create_placeholder(placeholder.c_str()) &&
         bind_over("/dev/urandom", placeholder.c_str()) && empty_dev("") &&
         create_placeholder("/dev/random") && bind_over(placeholder.c_str(), "/dev/random");
}

// In the child, after the redirection: the environment how asks for.
// Returns 0, or the status that says which step failed.
int prepare_environment(const launch& how) {
  if (how.dev != device::host && !enter_private_mounts()) return 120;
  if (how.dev == device::urandom_as_random && !bind_over("/dev/urandom", "/dev/random")) return 121;
  if (how.dev == device::null_as_random && !bind_over("/dev/null", "/dev/random")) return 121;
  if (how.dev == device::fifo_as_random && !bind_over(how.device_file.c_str(), "/dev/random"))
    return 121;
  if (how.dev == device::missing && !empty_dev(how.log_socket)) return 122;
  if (how.dev == device::urandom_alone && !only_urandom_as_random(how.device_file)) return 122;
  if (how.drop_sys_admin && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == -1) return 123;
  if (how.unprivileged && (setgroups(0, nullptr) == -1 || setgid(65534) == -1 ||
                           setuid(65534) == -1))
    return 124;
  // Leak checking needs a thread of its own at exit, which a refused fork
  // and a tracer both prevent.
  if (how.refuse_fork || !how.wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // Last, since the filters hold for every call after them.
  if (how.refuse_fork && !refuse_process_creation()) return 126;
  if (how.refuse_timer_slack && !refuse_timer_slack_requests()) return 126;
  return 0;
}

class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_subreaper(); }

  void TearDown() override {
    end_children();
    if (started_.pty_master != -1) close(started_.pty_master);
  }

  void need_namespaces() {
    why_not_ = why_no_namespaces();
    if (!why_not_.empty()) GTEST_SKIP() << why_not_;
  }

  // Starts the daemon and waits for its foreground process to end.
  int start(const launch& how) {
    std::vector<std::string> argv = how.wrapper;
    argv.push_back(QUORVEND_BINARY);
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    started_.foreground = launch_program(
        {how.stdout_on_terminal ? "" : out(), err()}, std::move(argv),
        [&] { return prepare_environment(how); },
        how.stdout_on_terminal ? &started_.pty_master : nullptr);
    return how.wrapper.empty() ? wait_for_exit(started_.foreground, 30) : 0;
  }

  // The orphaned background process, now a child of this test process.
  pid_t background() const { return detached_child(started_.foreground); }

  std::string out() const { return dir_.file("stdout"); }
  std::string err() const { return dir_.file("stderr"); }

  temp_dir dir_;
  started started_;
  std::string why_not_;
};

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
  EXPECT_EQ(read_file(out()), kBanner);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(kill(daemon, SIGTERM), 0);
  const int status = wait_for_exit(daemon, 10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(read_file(out()), kBanner);
  EXPECT_EQ(read_file(err()), start_lines());
}

TEST_F(Daemon, BannerReachesATerminal) {
  launch how;
  how.stdout_on_terminal = true;
  EXPECT_EQ(exit_code(start(how)), 0);
  std::string seen;
  char chunk[256];
  ssize_t size;
  while (seen.size() < strlen(kBanner) + 2 &&
         (size = read(started_.pty_master, chunk, sizeof chunk)) > 0)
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

TEST_F(Daemon, SleepsInItsWaitWithoutCpuWhileTheKernelWantsNothing) {
  // The kernel here has long been seeded, so /dev/random never turns
  // writable again: the background process must sit in poll, idle.
  EXPECT_EQ(exit_code(start({})), 0);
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
  // Nor does it keep the processors out of deep idle meanwhile.
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);
  kill(daemon, SIGTERM);
  const int status = wait_for_exit(daemon, 10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Waits until the process sits in poll, its wait for demand; false if it
// never gets there.
TEST_F(Daemon, BackgroundProcessSleepsWithOneNanosecondOfTimerSlack) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's timer slack needs root";
  EXPECT_EQ(exit_code(start({})), 0);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(reaches_its_wait(daemon));
  EXPECT_EQ(read_file("/proc/" + std::to_string(daemon) + "/timerslack_ns"), "1\n");
  EXPECT_EQ(read_file(err()), "");
}

TEST_F(Daemon, RefusedTimerSlackIsOneLineAndTheDaemonGoesOn) {
  launch how;
  how.refuse_timer_slack = true;
  EXPECT_EQ(exit_code(start(how)), 0);
  EXPECT_EQ(read_file(out()), kBanner);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(reaches_its_wait(daemon));
  EXPECT_EQ(read_file(err()), start_lines() + "prctl(PR_SET_TIMERSLACK) failed: 1\n");
  kill(daemon, SIGTERM);
  const int status = wait_for_exit(daemon, 10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(Daemon, MissingDeviceIsFatalAndReachesSyslog) {
  need_namespaces();
  if (!why_not_.empty()) return;
  syslog_listener log(dir_.file("log"));
  launch how;
  how.dev = device::missing;
  how.log_socket = dir_.file("log");
  EXPECT_EQ(exit_code(start(how)), 0);
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(exit_code(wait_for_exit(daemon, 30)), 1);
  EXPECT_EQ(read_file(err()),
            "Failed to open /dev/random: 2\n"
            "failed to open RANDOM device: errno=2 (if applicable) -> No such file or directory\n");
  EXPECT_EQ(read_file(out()), kBanner);
  const std::string line = log.receive(10);
  // The program's name as identity and no time stamp, which the log adds.
  EXPECT_EQ(line, "<11>quorvend: 'failed to open RANDOM device': No such file or directory");
}

TEST_F(Daemon, FailedDetachIsFatalInTheForeground) {
  if (geteuid() != 0) GTEST_SKIP() << "installing the fork filter from here needs root";
  launch how;
  how.refuse_fork = true;
  EXPECT_EQ(exit_code(start(how)), 1);
  EXPECT_EQ(read_file(out()), kBanner);
  EXPECT_EQ(read_file(err()),
            "failed to become daemon process: errno=11 (if applicable) -> "
            "Resource temporarily unavailable\n");
}

struct refusal_case {
  const char* name;
  device dev;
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
  how.dev = GetParam().dev;
  how.drop_sys_admin = GetParam().drop_sys_admin;
  how.unprivileged = GetParam().unprivileged;
  how.device_file = dir_.file("urandom");
  const bool keeps_latency_device = how.dev != device::urandom_alone && !how.unprivileged;
  if (how.unprivileged && access("/dev/cpu_dma_latency", F_OK) != 0)
    GTEST_SKIP() << "no /dev/cpu_dma_latency here to be refused";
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
        refusal_case{"without_cap_sys_admin", device::urandom_as_random, true,
                     "ioctl(RNDADDENTROPY) failed: 1\n"},
        refusal_case{"not_a_random_device", device::null_as_random, false,
                     "ioctl(RNDADDENTROPY) failed: 25\n"},
        // Without the latency request the block is collected all the same,
        // after one line; the refusal is the kernel's, for lack of privilege.
        refusal_case{"without_the_latency_device", device::urandom_alone, true,
                     "Failed to open /dev/cpu_dma_latency: 2\n"
                     "ioctl(RNDADDENTROPY) failed: 1\n"},
        refusal_case{"without_permission_for_the_latency_request", device::urandom_as_random,
                     false,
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
  EXPECT_EQ(read_file(out()), kBanner);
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

std::vector<unsigned char> unescape_hex(const std::string& quoted) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 3 < quoted.size() && quoted.compare(i, 2, "\\x") == 0; i += 4)
    bytes.push_back(static_cast<unsigned char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
  return bytes;
}

TEST_F(Daemon, KernelReceivesEachBlockWithItsOwnEstimate) {
  need_namespaces();
  if (!why_not_.empty()) return;
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  // strace, outside the daemon's code, decodes the record as the kernel
  // receives it.
  const std::string trace = dir_.file("trace");
  launch how;
  how.dev = device::urandom_as_random;
  how.wrapper = {"strace", "-f", "-o", trace, "-e", "trace=ioctl", "-e", "verbose=ioctl",
                 "-xx", "-s", "4096"};
  start(how);
  // The first block the health tests pass is credited its estimate. On a
  // busy machine the kept bits of some blocks before it can fail a bit test
  // (their first sleeps the longer for dozens of pairs in a row): those are
  // credited 0, each after one line naming a bit test; the clock itself
  // must never fail.
  const std::string count_key = "entropy_count=";
  std::vector<std::string> records;
  for (int waited = 0; waited < 240 * 10; ++waited) {
    records.clear();
    std::istringstream lines(read_file(trace));
    for (std::string l; std::getline(lines, l);)
      if (l.find("RNDADDENTROPY") != std::string::npos && l.find(") = ") != std::string::npos)
        records.push_back(l);
    const auto credited = [&](const std::string& r) {
      const auto at = r.find(count_key);
      return at != std::string::npos && std::atoi(r.c_str() + at + count_key.size()) > 0;
    };
    if (!records.empty() && credited(records.back())) break;
    usleep(100 * 1000);
  }
  ASSERT_FALSE(records.empty()) << "no RNDADDENTROPY request within 240 s:\n" << read_file(trace);
  const std::string line = records.back();
  kill(std::atoi(line.c_str()), SIGKILL);
  wait_for_exit(started_.foreground, 30);

  const auto count_at = line.find(count_key);
  const auto buf_at = line.find("buf=\"");
  ASSERT_NE(count_at, std::string::npos) << line;
  ASSERT_NE(buf_at, std::string::npos) << line;
  EXPECT_NE(line.find(", buf_size=2500, "), std::string::npos) << line;
  const auto payload = unescape_hex(line.substr(buf_at + 5));
  ASSERT_EQ(payload.size(), 2500u) << line;
  const int credited = std::atoi(line.c_str() + count_at + count_key.size());
  EXPECT_EQ(credited, estimate_entropy_bits(payload.data(), 2500));
  EXPECT_GT(credited, 0);
  EXPECT_EQ(line.substr(line.size() - 6), "}) = 0") << line;
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_NE(records[i].find(count_key + "0,"), std::string::npos) << records[i];
  }
  // One bit test's line for each block before, perhaps also one for the
  // block being collected when the daemon was stopped.
  // After the line of a refused latency request, if any, which comes first.
  const std::string refusal = cpu_latency_refusal_line();
  const std::string err_text = read_file(err());
  EXPECT_EQ(err_text.substr(0, refusal.size()), refusal);
  std::istringstream lines(err_text.substr(std::min(refusal.size(), err_text.size())));
  size_t line_count = 0;
  for (std::string l; std::getline(lines, l); ++line_count)
    EXPECT_TRUE(l == "health test failed: bit repetition count; this block is credited 0 bits" ||
                l == "health test failed: bit adaptive proportion; this block is credited 0 bits")
        << l;
  EXPECT_GE(line_count, records.size() - 1);
  EXPECT_LE(line_count, records.size());
  if (records.size() > 1) std::cout << records.size() - 1 << " blocks credited 0 before\n";
}

// The pool's demand under the test's control: a FIFO, put over /dev/random,
// is writable for the daemon while its buffer has room. The test holds both
// ends; filling the buffer satisfies the pool, draining it starves it.
class pipe_pool {
 public:
  explicit pipe_pool(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) == -1) return;
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~pipe_pool() {
    if (reader_ != -1) close(reader_);
    if (writer_ != -1) close(writer_);
  }
  bool ready() const { return reader_ != -1 && writer_ != -1; }
  void satisfy() {
    const std::string page(4096, 'x');
    while (write(writer_, page.data(), page.size()) > 0) {
    }
  }
  void starve() {
    char page[4096];
    while (read(reader_, page, sizeof page) > 0) {
    }
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

bool within_seconds(int seconds, const std::function<bool()>& condition) {
  for (int tries = 0; tries < seconds * 50; ++tries) {
    if (condition()) return true;
    usleep(20 * 1000);
  }
  return condition();
}

// Whether pid is held by the tracer at its RNDADDENTROPY request, the only
// call traced. The tracer has already taken the call away, so that the
// kernel shows no call number (-1), and the process is in tracing stop.
bool in_hand_off(pid_t pid) {
  return usage_of(pid).state == 't' &&
         read_file("/proc/" + std::to_string(pid) + "/syscall").rfind("-1 ", 0) == 0;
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
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string refusal = cpu_latency_refusal_line();
  if (!refusal.empty()) GTEST_SKIP() << "the latency request cannot be made here: " << refusal;
  pipe_pool pool(dir_.file("pool"));
  ASSERT_TRUE(pool.ready());
  launch how;
  how.dev = device::fifo_as_random;
  how.device_file = dir_.file("pool");
  // The tracer answers the hand-off itself, as a kernel that took the block
  // would: nothing reaches any pool. It holds the daemon 3 s at the request.
  how.wrapper = {"strace", "-f", "--seccomp-bpf", "-o", dir_.file("trace"), "-e", "trace=ioctl",
                 "-e", "inject=ioctl:retval=0:delay_enter=3000000"};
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
  pool.satisfy();
  expect_idle_in_its_wait(daemon);
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);

  // Wanting input again: held again, and through the block's hand-off.
  pool.starve();
  EXPECT_TRUE(within_seconds(10, [&] { return cpu_latency_descriptor(daemon) != -1; }));
  ASSERT_TRUE(within_seconds(240, [&] { return in_hand_off(daemon); }))
      << "no hand-off within 240 s";
  EXPECT_NE(cpu_latency_descriptor(daemon), -1);

  // Satisfied by the block: released after the hand-off, before the wait.
  pool.satisfy();
  expect_idle_in_its_wait(daemon);
  EXPECT_EQ(cpu_latency_descriptor(daemon), -1);
  // A block of real sleeps on a busy machine can draw a bit test's line.
  EXPECT_EQ(without_bit_test_lines(read_file(err())), "");
  kill(daemon, SIGKILL);
  wait_for_exit(started_.foreground, 30);
}

}  // namespace

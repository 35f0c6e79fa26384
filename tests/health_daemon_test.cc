// The real daemon (the dynamic build) on a clock without jitter: a wall
// clock interposed with LD_PRELOAD that advances a fixed step per sleep, as
// a tick clock does. strace, outside the daemon's code, decodes every record
// the kernel receives. The daemon runs only in a private mount namespace with
// /dev/urandom bound over /dev/random, never against the real device. That
// keeps it away from the device's wait, not from the pool: both devices feed
// the same pool, and the kernel answers the request on either. So the fake
// clock's bits, which are predictable, may only be mixed in with a credit of
// 0; the case whose blocks would be credited runs without the privilege, and
// the kernel refuses it.

#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

struct clock_case {
  const char* name;
  int step_us;
  int jitter_us;
  int first_extra_us;
  const char* line;  // what each block writes to standard error, or ""
  // Run without CAP_SYS_ADMIN, so that the kernel refuses the first block
  // and the daemon ends after it.
  bool without_privilege;
};

void PrintTo(const clock_case& c, std::ostream* os) { *os << c.name; }

// Whether /dev/random is now /dev/urandom: character device 1:9.
bool random_is_urandom() {
  struct stat device{};
  return stat("/dev/random", &device) == 0 && S_ISCHR(device.st_mode) &&
         device.st_rdev == makedev(1, 9);
}

[[noreturn]] void run_daemon_on_fake_clock(const clock_case& clock, const std::string& trace,
                                           const std::string& out, const std::string& err) {
  if (!enter_private_mounts() || !bind_over("/dev/urandom", "/dev/random") ||
      !random_is_urandom())
    _exit(120);
  if (clock.without_privilege && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) _exit(121);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd == -1 || err_fd == -1 || dup2(out_fd, 1) == -1 || dup2(err_fd, 2) == -1) _exit(125);
  // The clock goes to the daemon alone, not to strace. Leak checking needs a
  // thread of its own at exit, which the tracer prevents, and the sanitizer
  // runtime would refuse to come after the preloaded clock.
  exec_program({"strace", "-f", "-o", trace, "-e", "trace=ioctl", "-e", "verbose=ioctl", "-xx",
                "-s", "4096", "-E", std::string("LD_PRELOAD=") + QUORVEND_FAKE_CLOCK, "-E",
                "QUORVEND_FAKE_STEP_US=" + std::to_string(clock.step_us), "-E",
                "QUORVEND_FAKE_JITTER_US=" + std::to_string(clock.jitter_us), "-E",
                "QUORVEND_FAKE_FIRST_EXTRA_US=" + std::to_string(clock.first_extra_us), "-E",
                "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", QUORVEND_BINARY});
}

// The complete RNDADDENTROPY lines of the trace.
std::vector<std::string> records_in(const std::string& trace) {
  std::vector<std::string> records;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);)
    if (line.find("RNDADDENTROPY") != std::string::npos && line.find(") = ") != std::string::npos)
      records.push_back(line);
  return records;
}

int field(const std::string& record, const std::string& key) {
  const auto at = record.find(key + "=");
  return at == std::string::npos ? -1 : std::atoi(record.c_str() + at + key.size() + 1);
}

class FakeClock : public ::testing::TestWithParam<clock_case> {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  temp_dir dir_;
};

TEST_P(FakeClock, KernelGetsTheCreditTheHealthTestsAllow) {
  const std::string why_not = why_no_namespaces();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = dir_.file("trace"), out = dir_.file("stdout"), err = dir_.file("stderr");
  fflush(nullptr);
  const pid_t tracer = fork();
  if (tracer == 0) run_daemon_on_fake_clock(GetParam(), trace, out, err);

  // Without real sleeps a block takes a fraction of a second.
  const size_t wanted = GetParam().without_privilege ? 1 : 3;
  std::vector<std::string> records;
  for (int waited = 0; waited < 1200 && records.size() < wanted; ++waited) {
    usleep(100 * 1000);
    records = records_in(trace);
  }
  ASSERT_GE(records.size(), wanted) << "fewer than " << wanted << " records within 120 s:\n"
                                    << read_file(trace) << read_file(err);
  if (GetParam().without_privilege) {
    // The refused daemon ends by itself, and strace with it.
    EXPECT_EQ(exit_code(wait_for_exit(tracer, 30)), 0);
    records = records_in(trace);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(field(records[0], "buf_size"), 2500) << records[0];
    EXPECT_GT(field(records[0], "entropy_count"), 0) << records[0];
    EXPECT_NE(records[0].find("}) = -1 EPERM"), std::string::npos) << records[0];
    EXPECT_EQ(read_file(err),
              "not privileged to credit entropy (CAP_SYS_ADMIN): the kernel will refuse the "
              "first block, which ends the daemon\n" +
                  cpu_latency_refusal_line() + "ioctl(RNDADDENTROPY) failed: 1\n");
    return;
  }
  const pid_t daemon = std::atoi(records[0].c_str());
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  EXPECT_NE(wait_for_exit(tracer, 30), -1);

  records = records_in(trace);
  for (const std::string& record : records) {
    EXPECT_EQ(field(record, "buf_size"), 2500) << record;
    EXPECT_EQ(record.substr(record.size() - 6), "}) = 0") << record;
    EXPECT_EQ(field(record, "entropy_count"), 0) << record;
  }
  // One line per block: each block handed off, and perhaps the one that was
  // being collected when the daemon was stopped.
  // After the line that says the latency request cannot be made here, if
  // it cannot.
  const std::string refusal = cpu_latency_refusal_line();
  const std::string all_lines = read_file(err);
  ASSERT_EQ(all_lines.substr(0, refusal.size()), refusal);
  std::istringstream lines(all_lines.substr(refusal.size()));
  size_t line_count = 0;
  for (std::string line; std::getline(lines, line); ++line_count)
    EXPECT_EQ(line + "\n", GetParam().line);
  EXPECT_GE(line_count, records.size());
  EXPECT_LE(line_count, records.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, FakeClock,
    ::testing::Values(
        clock_case{"step_100_us", 100, 0, 0,
                   "health test failed: repetition count; this block is credited 0 bits\n", false},
        clock_case{"step_4000_us", 4000, 0, 0,
                   "health test failed: repetition count; this block is credited 0 bits\n", false},
        // Jitter enough for every interval test, but the first sleep of each
        // pair 60 us longer: every kept bit is 1.
        clock_case{"first_of_each_pair_longer", 100, 40, 60,
                   "health test failed: bit repetition count; this block is credited 0 bits\n",
                   false},
        // The control: the same fake clock with jitter, which the tests pass,
        // so that the block is credited its estimate; its bits are predictable,
        // so the kernel must refuse it. (The real clock's credit is checked
        // against the payload's estimate in daemon_test.cc.)
        clock_case{"step_100_us_with_40_us_of_jitter", 100, 40, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

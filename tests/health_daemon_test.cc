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

class FakeClock : public real_daemon_test, public ::testing::WithParamInterface<clock_case> {};

TEST_P(FakeClock, KernelGetsTheCreditTheHealthTestsAllow) {
  const std::string why_not = why_no_namespaces();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  if (!strace_installed()) GTEST_SKIP() << "strace is not installed";
  const std::string trace = dir_.file("trace");
  const clock_case& clock = GetParam();
  // The clock goes to the daemon alone, not to strace.
  start({.devices = {random_stand_in::urandom},
         .wrapper = tracer_of_records(trace),
         .environment = fake_clock(clock.step_us, clock.jitter_us, clock.first_extra_us),
         .prepare = [&] {
           return clock.without_privilege && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0
                      ? 121
                      : 0;
         }});
  const pid_t tracer = foreground_;

  // Without real sleeps a block takes a fraction of a second.
  const size_t wanted = GetParam().without_privilege ? 1 : 3;
  std::vector<entropy_record> records;
  for (int waited = 0; waited < 1200 && records.size() < wanted; ++waited) {
    usleep(100 * 1000);
    records = entropy_records(read_file(trace));
  }
  ASSERT_GE(records.size(), wanted) << "fewer than " << wanted << " records within 120 s:\n"
                                    << read_file(trace) << read_file(err());
  // The first record carries the block this clock gives, byte for byte, as
  // worked out here from the clock's script.
  const std::vector<unsigned char> expected =
      first_block_of_fake_clock(clock.step_us, clock.jitter_us, clock.first_extra_us);
  EXPECT_EQ(records[0].payload, expected) << records[0].line;
  if (GetParam().without_privilege) {
    // The refused daemon ends by itself, and strace with it.
    EXPECT_EQ(exit_code(wait_for_exit(tracer, 30)), 0);
    records = entropy_records(read_file(trace));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].buf_size, 2500) << records[0].line;
    // Credited its estimate, worked out here from the expected bytes.
    EXPECT_TRUE(is_the_estimate_of(records[0].entropy_count, expected.data(), expected.size()))
        << records[0].line;
    EXPECT_GT(records[0].entropy_count, 0) << records[0].line;
    EXPECT_EQ(records[0].answer.rfind("-1 EPERM", 0), 0u) << records[0].line;
    EXPECT_EQ(read_file(err()),
              "not privileged to credit entropy (CAP_SYS_ADMIN): the kernel will refuse the "
              "first block, which ends the daemon\n" +
                  cpu_latency_refusal_line() + "ioctl(RNDADDENTROPY) failed: 1\n");
    return;
  }
  const pid_t daemon = records[0].pid;
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  EXPECT_NE(wait_for_exit(tracer, 30), -1);

  records = entropy_records(read_file(trace));
  for (const entropy_record& record : records) {
    EXPECT_EQ(record.buf_size, 2500) << record.line;
    EXPECT_EQ(record.answer, "0") << record.line;
    EXPECT_EQ(record.entropy_count, 0) << record.line;
  }
  // One line per block: each block handed off, and perhaps the one that was
  // being collected when the daemon was stopped.
  // After the line that says the latency request cannot be made here, if
  // it cannot.
  const std::string refusal = cpu_latency_refusal_line();
  const std::string all_lines = read_file(err());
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
        // so the kernel must refuse it.
        clock_case{"step_100_us_with_40_us_of_jitter", 100, 40, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

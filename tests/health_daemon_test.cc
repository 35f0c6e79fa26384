// The real daemon (the dynamic build) on a clock without jitter: a wall
// clock interposed with LD_PRELOAD that advances a fixed step per sleep, as
// a tick clock does. It runs in a private mount namespace with /dev/urandom
// bound over /dev/random, which keeps it away from the device's wait, and
// against the stand-in pool, which receives every record outside the
// daemon's code; no request reaches this machine's kernel. The case whose
// blocks would be credited runs without the privilege, and the pool refuses
// it as the kernel would.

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
  const clock_case& clock = GetParam();
  start({.devices = {random_stand_in::urandom},
         .environment = fake_clock(clock.step_us, clock.jitter_us, clock.first_extra_us),
         .prepare = [&] {
           return clock.without_privilege && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0
                      ? 121
                      : 0;
         }});
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);

  // Without real sleeps a block takes a fraction of a second.
  const size_t wanted = GetParam().without_privilege ? 1 : 3;
  ASSERT_TRUE(pool_->wait_for(120, [&](const auto& r) { return r.size() >= wanted; }))
      << "fewer than " << wanted << " records within 120 s:\n" << read_file(err());
  // The first record carries the block this clock gives, byte for byte, as
  // worked out here from the clock's script.
  const std::vector<unsigned char> expected =
      first_block_of_fake_clock(clock.step_us, clock.jitter_us, clock.first_extra_us);
  EXPECT_TRUE(pool_->requests()[0].payload == expected) << describe_request(pool_->requests()[0]);
  if (GetParam().without_privilege) {
    // The refused daemon ends by itself.
    EXPECT_EQ(describe_status(wait_for_exit(daemon, 30)), "exit status 0");
    const std::vector<pool_request> records = pool_->requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].buf_size, 2500) << describe_request(records[0]);
    // Credited its estimate, worked out here from the expected bytes.
    EXPECT_TRUE(is_the_estimate_of(records[0].entropy_count, expected.data(), expected.size()))
        << describe_request(records[0]);
    EXPECT_GT(records[0].entropy_count, 0) << describe_request(records[0]);
    EXPECT_EQ(records[0].answer, EPERM) << describe_request(records[0]);
    EXPECT_EQ(read_file(err()),
              "not privileged to credit entropy (CAP_SYS_ADMIN): the kernel will refuse the "
              "first block, which ends the daemon\n" +
                  cpu_latency_refusal_line() + "ioctl(RNDADDENTROPY) failed: 1\n");
    return;
  }
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);

  const std::vector<pool_request> records = pool_->requests();
  for (const pool_request& record : records) {
    EXPECT_EQ(record.buf_size, 2500) << describe_request(record);
    EXPECT_EQ(record.answer, 0) << describe_request(record);
    EXPECT_EQ(record.entropy_count, 0) << describe_request(record);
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

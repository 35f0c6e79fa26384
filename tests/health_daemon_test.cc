// The real daemon (the dynamic build) on a clock without jitter: a wall
// clock interposed with LD_PRELOAD that advances a fixed step per sleep, as
// a tick clock does; or on one that jitters but scripts the order of each
// pair's sleeps, and so the bits, as clocks in guests give them. It runs in
// a private mount namespace with /dev/urandom bound over /dev/random, which
// keeps it away from the device's wait, and against the stand-in pool,
// which receives every record outside the daemon's code; no request reaches
// this machine's kernel. The case whose blocks would be credited runs
// without the privilege, and the pool refuses it as the kernel would.

#include <algorithm>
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

#include "bit_statistics.h"
#include "test_support.h"

namespace {

struct clock_case {
  const char* name;
  fake_clock_script clock;
  const char* line;  // what each block writes to standard error, or ""
  // Run without CAP_SYS_ADMIN, so that the pool refuses the first block, as
  // the kernel would, and the daemon ends after it.
  bool without_privilege;
};

void PrintTo(const clock_case& c, std::ostream* os) { *os << c.name; }

class FakeClock : public real_daemon_test, public ::testing::WithParamInterface<clock_case> {};

TEST_P(FakeClock, KernelGetsTheCreditTheHealthTestsAllow) {
  const std::string why_not = why_no_namespaces();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const clock_case& clock = GetParam();
  start({.devices = {random_stand_in::urandom},
         .environment = fake_clock(clock.clock),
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
  const std::vector<unsigned char> expected = first_block_of_fake_clock(clock.clock);
  // The script gives the bits it says: their shares, and no run beyond its cap.
  const std::vector<unsigned char> bits = unpack_bits(expected.data(), expected.size());
  if (clock.clock.ones_per_mille > 0) {
    EXPECT_NEAR(share_of_ones(bits), clock.clock.ones_per_mille / 1000.0, 0.015);
  }
  if (clock.clock.repeats_per_mille > 0) {
    EXPECT_NEAR(share_of_repeats(bits), clock.clock.repeats_per_mille / 1000.0, 0.015);
  }
  if (clock.clock.run_cap > 0) {
    int run = 0, longest = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
      run = i > 0 && bits[i] == bits[i - 1] ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, clock.clock.run_cap);
  }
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

// Blocks whose bits hold far less than the credit would claim, and that
// no run of 35 gives away: each fails a counting bit test and says which.
const char kBiased[] =
    "health test failed: bit adaptive proportion; this block is credited 0 bits\n";
const char kCorrelated[] =
    "health test failed: bit serial correlation; this block is credited 0 bits\n";

INSTANTIATE_TEST_SUITE_P(
    Clocks, FakeClock,
    ::testing::Values(
        clock_case{"step_100_us", {.step_us = 100},
                   "health test failed: repetition count; this block is credited 0 bits\n", false},
        clock_case{"step_4000_us", {.step_us = 4000},
                   "health test failed: repetition count; this block is credited 0 bits\n", false},
        // Jitter enough for every interval test, but the first sleep of each
        // pair 60 us longer: every kept bit is 1.
        clock_case{"first_of_each_pair_longer",
                   {.step_us = 100, .jitter_us = 40, .first_extra_us = 60},
                   "health test failed: bit repetition count; this block is credited 0 bits\n",
                   false},
        // Independent bits, a 1 with probability 0.68 and 0.30, as in
        // guests whose host processor idles, and with a busy process in
        // them.
        clock_case{"ones_680_per_mille", {.step_us = 100, .jitter_us = 40, .ones_per_mille = 680},
                   kBiased, false},
        clock_case{"ones_300_per_mille", {.step_us = 100, .jitter_us = 40, .ones_per_mille = 300},
                   kBiased, false},
        // Bits equal to the one before with probability 0.79, never more
        // than 30 in a row, and with 0.72, in runs of at most 34 (without
        // the cap, a run of 35 comes in some block, which the bit repetition
        // count refuses first).
        clock_case{"repeats_790_per_mille_runs_up_to_30",
                   {.step_us = 100, .jitter_us = 40, .repeats_per_mille = 790, .run_cap = 30},
                   kCorrelated, false},
        clock_case{"repeats_720_per_mille",
                   {.step_us = 100, .jitter_us = 40, .repeats_per_mille = 720, .run_cap = 34},
                   kCorrelated, false},
        // The controls: the same fake clock with jitter, which the tests
        // pass, so that the block is credited its estimate; run without the
        // privilege, so that the pool refuses it. In its own order, fair
        // bits, and bits at the margins of a quiet native machine's (a 1
        // with probability 0.54, equal to the one before with 0.44 or 0.56).
        clock_case{"step_100_us_with_40_us_of_jitter", {.step_us = 100, .jitter_us = 40}, "",
                   true},
        clock_case{"ones_500_per_mille", {.step_us = 100, .jitter_us = 40, .ones_per_mille = 500},
                   "", true},
        clock_case{"ones_540_per_mille", {.step_us = 100, .jitter_us = 40, .ones_per_mille = 540},
                   "", true},
        clock_case{"repeats_440_per_mille",
                   {.step_us = 100, .jitter_us = 40, .repeats_per_mille = 440}, "", true},
        clock_case{"repeats_560_per_mille",
                   {.step_us = 100, .jitter_us = 40, .repeats_per_mille = 560}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

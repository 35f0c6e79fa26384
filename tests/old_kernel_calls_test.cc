// The static daemon and sampler, as the package ships them, on a kernel that
// lacks the system calls newer than Linux 3.2, the oldest kernel their C
// library supports. A seccomp filter answers ENOSYS for the calls of one row
// (docs/daemon.md, "System calls", lists every call and its fallback), and
// each binary must still do all of its work: the daemon starts, closes what
// it inherited, detaches, collects a block on /dev/urandom standing at
// /dev/random in a private mount namespace and hands it off; a second filter
// refuses that request before it reaches the kernel, so the daemon ends in
// order and nothing reaches any pool. The sampler writes its block. The
// control row takes calls that have no fallback, and both binaries must fail.

#include <asm/unistd.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

// What the filter answers the hand-off: a number no kernel gives for this
// request, so that the daemon's line shows that the request was made and
// that the filter, not a kernel, refused it.
constexpr int kRefusal = EDOM;
// Inherited by the daemon, which must close it whatever close_range says.
constexpr int kLeakedDescriptor = 100;

struct missing_calls {
  const char* name;
  std::vector<long> calls;  // each answered ENOSYS
  // False for the control: calls without a fallback, so both binaries fail.
  bool has_fallbacks = true;
};

void PrintTo(const missing_calls& c, std::ostream* os) { *os << c.name; }

// The calls newer than 3.2 that the binaries or their C library can make on
// this architecture; the rows' numbers are this architecture's own.
std::vector<missing_calls> newer_calls() {
  std::vector<missing_calls> rows = {
      {"close_range", {__NR_close_range}},  // 5.9
      {"getrandom", {__NR_getrandom}},      // 3.17
      {"rseq", {__NR_rseq}},                // 4.18
  };
#if defined(__NR_statx) && !defined(__LP64__)
  rows.push_back({"statx", {__NR_statx}});  // 4.11
#endif
#ifdef __NR_clock_gettime64
  rows.push_back({"clock_gettime64", {__NR_clock_gettime64}});  // 5.1
#endif
#ifdef __NR_clock_nanosleep_time64
  rows.push_back({"clock_nanosleep_time64", {__NR_clock_nanosleep_time64}});  // 5.1
#endif
#ifdef __NR_rt_sigtimedwait_time64
  rows.push_back({"rt_sigtimedwait_time64", {__NR_rt_sigtimedwait_time64}});  // 5.1
#endif
  return rows;
}

std::vector<missing_calls> rows() {
  std::vector<missing_calls> rows = newer_calls();
  missing_calls all{"all_of_them", {}};
  for (const missing_calls& row : rows) all.calls.insert(all.calls.end(), row.calls.begin(), row.calls.end());
  rows.push_back(all);
  // The detach's setsid and every write: the daemon's background process
  // cannot detach, and the sampler cannot write its block.
  rows.push_back({"control_setsid_and_write", {__NR_setsid, __NR_write}, false});
  return rows;
}

class WithoutNewerCalls : public real_daemon_test,
                          public ::testing::WithParamInterface<missing_calls> {};

TEST_P(WithoutNewerCalls, DaemonStartsDetachesAndHandsOffItsBlock) {
  const std::string why_not = why_no_namespaces();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::string latency_line = cpu_latency_refusal_line();
  const int status = start({.binary = QUORVEND_STATIC_BINARY,
                            .devices = {random_stand_in::urandom},
                            .prepare = [&] {
                              if (dup2(STDERR_FILENO, kLeakedDescriptor) == -1) return 126;
                              return refuse_entropy_requests(kRefusal) &&
                                             fail_system_calls(GetParam().calls, ENOSYS)
                                         ? 0
                                         : 126;
                            }});
  EXPECT_EQ(exit_code(status), 0);
  // Without write the banner is lost unseen.
  EXPECT_EQ(read_file(out()), GetParam().has_fallbacks ? kDaemonBanner : "");
  const pid_t daemon = background();
  ASSERT_GT(daemon, 0);
  if (!GetParam().has_fallbacks) {
    // The background process cannot leave the foreground's session; its
    // fatal line goes out in one writev.
    EXPECT_EQ(describe_status(wait_for_exit(daemon, 30)), "exit status 1");
    EXPECT_EQ(read_file(err()),
              "failed to become daemon process: errno=38 (if applicable) -> Function not "
              "implemented\n");
    return;
  }
  struct stat leaked {};
  const std::string leaked_path =
      "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(kLeakedDescriptor);
  EXPECT_EQ(lstat(leaked_path.c_str(), &leaked), -1) << "the inherited descriptor is still open";
  // One whole block of real sleeps first, whose bits a busy machine can
  // make fail a bit test.
  EXPECT_EQ(describe_status(wait_for_exit(daemon, 240)), "exit status 0");
  EXPECT_EQ(without_bit_test_lines(read_file(err())),
            latency_line + "ioctl(RNDADDENTROPY) failed: " + std::to_string(kRefusal) + "\n");
}

TEST_P(WithoutNewerCalls, SamplerWritesItsBlock) {
  const std::string latency_line = cpu_latency_refusal_line();
  const pid_t sampler = launch_program(
      {out(), err()}, {QUORVEND_STATIC_SAMPLE_BINARY, "1"},
      [&] { return fail_system_calls(GetParam().calls, ENOSYS) ? 0 : 126; });
  ASSERT_GT(sampler, 0);
  const int status = wait_for_exit(sampler, 240);
  if (!GetParam().has_fallbacks) {
    // Its message about the failed write cannot be written either.
    EXPECT_EQ(describe_status(status), "exit status 1");
    EXPECT_EQ(read_file(out()).size(), 0u);
    return;
  }
  EXPECT_EQ(describe_status(status), "exit status 0");
  EXPECT_EQ(read_file(out()).size(), 2500u);
  const std::string lines = without_bit_test_lines(read_file(err()));
  ASSERT_EQ(lines.substr(0, latency_line.size()), latency_line) << lines;
  // Then its one line about the block.
  const std::string block_line = lines.substr(latency_line.size());
  EXPECT_TRUE(block_line.starts_with("block 1: estimate ")) << lines;
  EXPECT_EQ(block_line.find('\n'), block_line.size() - 1) << lines;
}

INSTANTIATE_TEST_SUITE_P(Rows, WithoutNewerCalls, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

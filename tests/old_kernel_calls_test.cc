// The static daemon and sampler, as the package ships them, on a kernel that
// lacks the system calls newer than Linux 3.2, the oldest kernel their C
// library supports. A seccomp filter answers ENOSYS for the calls of one row
// (docs/daemon.md, "System calls", lists every call and its fallback), and
// each binary must still do all of its work: the daemon starts, closes what
// it inherited, detaches, collects a block on /dev/urandom standing at
// /dev/random in a private mount namespace and hands it off to the stand-in
// pool, which refuses it, so the daemon ends in order. The sampler writes its block. One more
// row kills the binaries at any call outside that list. The control row
// takes calls that have no fallback, and both binaries must fail.

#include <asm/unistd.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// What the pool answers the hand-off: a number no kernel gives for this
// request, so that the daemon's line shows that the request was made and
// that the stand-in, not a kernel, refused it.
constexpr int kRefusal = EDOM;
// Inherited by the daemon, which must close it whatever close_range says.
constexpr int kLeakedDescriptor = 100;

struct missing_calls {
  const char* name;
  std::vector<long> calls;  // each answered ENOSYS
  // False for the control: calls without a fallback, so both binaries fail.
  bool has_fallbacks = true;
  // Any call outside the documented list kills the process.
  bool only_documented = false;
};

// Every system call of the table in docs/daemon.md, "System calls", that
// this architecture has. The binaries must make no other.
std::vector<std::pair<std::string, long>> documented_calls() {
  std::vector<std::pair<std::string, long>> calls = {
      {"execve", __NR_execve},
      {"brk", __NR_brk},
      {"mprotect", __NR_mprotect},
      {"set_tid_address", __NR_set_tid_address},
      {"set_robust_list", __NR_set_robust_list},
      {"exit_group", __NR_exit_group},
      {"rseq", __NR_rseq},
      {"prlimit64", __NR_prlimit64},
      {"getrandom", __NR_getrandom},
      {"fcntl", __NR_fcntl},
      {"openat", __NR_openat},
      {"read", __NR_read},
      {"close_range", __NR_close_range},
      {"getdents64", __NR_getdents64},
      {"close", __NR_close},
      {"statx", __NR_statx},
      {"rt_sigaction", __NR_rt_sigaction},
      {"rt_sigprocmask", __NR_rt_sigprocmask},
      {"rt_sigtimedwait", __NR_rt_sigtimedwait},
      {"restart_syscall", __NR_restart_syscall},
      {"kill", __NR_kill},
      {"getpid", __NR_getpid},
      {"ioctl", __NR_ioctl},
      {"write", __NR_write},
      {"writev", __NR_writev},
      {"capget", __NR_capget},
      {"clone", __NR_clone},
      {"setsid", __NR_setsid},
      {"prctl", __NR_prctl},
      {"ppoll", __NR_ppoll},
      {"clock_nanosleep", __NR_clock_nanosleep},
      {"gettimeofday", __NR_gettimeofday},
      {"clock_gettime", __NR_clock_gettime},
      {"munmap", __NR_munmap},
      {"socket", __NR_socket},
      {"connect", __NR_connect},
      {"sendmsg", __NR_sendmsg},
  };
  // The names of some architectures only.
#ifdef __NR_arch_prctl
  calls.push_back({"arch_prctl", __NR_arch_prctl});
#endif
#ifdef __NR_set_thread_area
  calls.push_back({"set_thread_area", __NR_set_thread_area});
#endif
#ifdef __ARM_NR_set_tls
  calls.push_back({"set_tls", __ARM_NR_set_tls});
#endif
#ifdef __NR_getrlimit
  calls.push_back({"getrlimit", __NR_getrlimit});
#endif
#ifdef __NR_ugetrlimit
  calls.push_back({"ugetrlimit", __NR_ugetrlimit});
#endif
#ifdef __NR_readlink
  calls.push_back({"readlink", __NR_readlink});
#endif
#ifdef __NR_readlinkat
  calls.push_back({"readlinkat", __NR_readlinkat});
#endif
#ifdef __NR_fcntl64
  calls.push_back({"fcntl64", __NR_fcntl64});
#endif
#ifdef __NR_newfstatat
  calls.push_back({"newfstatat", __NR_newfstatat});
#endif
#ifdef __NR_fstatat64
  calls.push_back({"fstatat64", __NR_fstatat64});
#endif
#ifdef __NR_poll
  calls.push_back({"poll", __NR_poll});
#endif
#ifdef __NR_statfs
  calls.push_back({"statfs", __NR_statfs});
#endif
#ifdef __NR_statfs64
  calls.push_back({"statfs64", __NR_statfs64});
#endif
#ifdef __NR_mmap
  calls.push_back({"mmap", __NR_mmap});
#endif
#ifdef __NR_mmap2
  calls.push_back({"mmap2", __NR_mmap2});
#endif
#ifdef __NR_clock_gettime64
  calls.push_back({"clock_gettime64", __NR_clock_gettime64});
#endif
#ifdef __NR_clock_nanosleep_time64
  calls.push_back({"clock_nanosleep_time64", __NR_clock_nanosleep_time64});
#endif
#ifdef __NR_rt_sigtimedwait_time64
  calls.push_back({"rt_sigtimedwait_time64", __NR_rt_sigtimedwait_time64});
#endif
  return calls;
}

std::vector<long> numbers_of(const std::vector<std::pair<std::string, long>>& calls) {
  std::vector<long> numbers;
  for (const auto& call : calls) numbers.push_back(call.second);
  return numbers;
}

// Installs the row's filters in the child, just before the exec.
bool plant_filters(const missing_calls& row) {
  if (row.only_documented && !allow_only_system_calls(numbers_of(documented_calls())))
    return false;
  return row.calls.empty() || fail_system_calls(row.calls, ENOSYS);
}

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
  rows.push_back({"nothing_outside_the_documented_list", {}, true, true});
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
  pool_->refuse_with(kRefusal);
  const int status = start({.binary = QUORVEND_STATIC_BINARY,
                            .devices = {random_stand_in::urandom},
                            .prepare = [&] {
                              if (dup2(STDERR_FILENO, kLeakedDescriptor) == -1) return 126;
                              return plant_filters(GetParam()) ? 0 : 126;
                            }});
  EXPECT_EQ(exit_code(status), 0);
  // The banner goes out in one writev, as every line of the daemon's does.
  EXPECT_EQ(read_file(out()), kDaemonBanner);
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
  const pid_t sampler = start_daemon(
      {.binary = QUORVEND_STATIC_SAMPLE_BINARY,
       .args = {"1"},
       .pool = pool_.get(),
       .prepare = [&] { return plant_filters(GetParam()) ? 0 : 126; }},
      {out(), err()});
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

// Each call the binaries may make is in the documents' table, by name.
TEST(SystemCallList, HoldsEveryCallThatTheBinariesMayMake) {
  const std::string page = read_file(QUORVEND_DOCS_DIR "/daemon.md");
  const auto start = page.find("\n## System calls\n");
  ASSERT_NE(start, std::string::npos) << "no section System calls in docs/daemon.md";
  const std::string section = page.substr(start, page.find("\n## ", start + 1) - start);
  for (const auto& call : documented_calls())
    EXPECT_NE(section.find("`" + call.first + "`"), std::string::npos) << call.first;
}

INSTANTIATE_TEST_SUITE_P(Rows, WithoutNewerCalls, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

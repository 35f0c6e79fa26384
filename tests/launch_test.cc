#include "launch.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// What every test's bound on a hang rests on: the wait returns the status of
// a child that ends, ends a child that does not, and touches nothing else.

double seconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST(WaitForExit, ReturnsTheStatusOfAChildThatEnds) {
  const pid_t child = start_child({}, [] { return 3; });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_code(wait_for_exit(child, 10)), 3);
}

TEST(WaitForExit, KillsAChildThatOutlivesTheBound) {
  const pid_t child = start_child({}, [] {
    pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_EQ(wait_for_exit(child, 1), -1);
  EXPECT_LT(seconds_since(start), 5.0);
  // Killed and collected: no such process is left.
  EXPECT_EQ(kill(child, 0), -1);
}

TEST(WaitForExit, LeavesAProcessThatIsNotAChildAlone) {
  const pid_t sleeper = start_child({}, [] {
    pause();
    return 0;
  });
  ASSERT_GT(sleeper, 0);
  // Its sibling may not wait for it, nor end it at the bound.
  const pid_t sibling = start_child({}, [sleeper] { return wait_for_exit(sleeper, 1) == -1 ? 0 : 1; });
  EXPECT_EQ(exit_code(wait_for_exit(sibling, 10)), 0);
  EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the sleeper was ended";
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_for_exit(sleeper, 10)));
}

// The noise report and the tests say how a child ended in these words.
TEST(DescribeStatus, SaysHowARealChildEnded) {
  EXPECT_EQ(describe_status(wait_for_exit(start_child({}, [] { return 120; }), 10)),
            "exit status 120");
  EXPECT_EQ(describe_status(wait_for_exit(start_child({}, [] { return raise(SIGUSR1); }), 10)),
            "killed by SIGUSR1");
  const pid_t sleeper = start_child({}, [] {
    pause();
    return 0;
  });
  EXPECT_EQ(describe_status(wait_for_exit(sleeper, 1)), "not ended within its bound");
}

TEST(LaunchProgram, RedirectsAndReportsAFailedPreparationOrExec) {
  temp_dir dir;
  const redirection to_files = {dir.file("out"), dir.file("err")};
  EXPECT_EQ(exit_code(wait_for_exit(
                launch_program(to_files, {"sh", "-c", "echo out; echo err >&2"}), 30)),
            0);
  EXPECT_EQ(read_file(dir.file("out")), "out\n");
  EXPECT_EQ(read_file(dir.file("err")), "err\n");
  EXPECT_EQ(exit_code(wait_for_exit(launch_program({}, {"true"}, [] { return 42; }), 30)), 42);
  EXPECT_EQ(exit_code(wait_for_exit(launch_program({}, {"/nonexistent/program"}), 30)), 127);
  EXPECT_EQ(exit_code(wait_for_exit(launch_program({"/nonexistent/dir/out", ""}, {"true"}), 30)),
            125);
}

// The daemon started as nobody from a build tree below a 0700 home: a
// program opened while its path could be reached runs through that
// descriptor after the process has lost the way there, where the same
// program by its path (the control) cannot be found.
TEST(LaunchProgram, RunsAProgramThroughItsDescriptorWhereItsPathIsOutOfReach) {
  if (geteuid() != 0) GTEST_SKIP() << "changing to the user nobody needs root";
  // In the build tree, whose mount runs programs (configure checks it); /tmp
  // may be mounted noexec.
  char dir[] = "launch-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);  // mode 0700
  const std::string program = std::string(dir) + "/true";
  std::error_code error;
  std::filesystem::copy_file("/usr/bin/true", program, error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::permissions(program, std::filesystem::perms(0755), error);
  for (const bool through_descriptor : {true, false}) {
    const pid_t child = start_child({}, [&]() -> int {
      const int opened = open(program.c_str(), O_PATH | O_CLOEXEC);
      if (opened == -1 || setgroups(0, nullptr) == -1 || setgid(65534) == -1 ||
          setuid(65534) == -1)
        return 100;
      exec_program({program}, through_descriptor ? opened : -1);
    });
    EXPECT_EQ(exit_code(wait_for_exit(child, 30)), through_descriptor ? 0 : 127)
        << (through_descriptor ? "through its descriptor" : "by its path");
  }
  std::filesystem::remove_all(dir, error);
}

}  // namespace

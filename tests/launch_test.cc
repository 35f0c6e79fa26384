#include "launch.h"

#include <csignal>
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

}  // namespace

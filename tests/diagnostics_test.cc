#include "diagnostics.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Standard error a pipe whose reader has gone.
bool break_standard_error() {
  int ends[2];
  if (pipe(ends) == -1 || dup2(ends[1], STDERR_FILENO) == -1) return false;
  close(ends[0]);
  close(ends[1]);
  return true;
}

TEST(WriteDiagnostic, ALineThatCannotBeWrittenIsLostAndTheProcessGoesOn) {
  const auto result = run_in_child([] {
    if (!break_standard_error()) return 100;
    write_diagnostic("ioctl(RNDADDENTROPY) failed: %d\n", 25);
    // The signal is unblocked again and nothing is left pending.
    sigset_t pending;
    sigset_t blocked;
    sigpending(&pending);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&pending, SIGPIPE) || sigismember(&blocked, SIGPIPE)) return 101;
    return 7;
  });
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 7) << result.status;
}

// While the signals are held, the release cannot tell the write's SIGPIPE
// from one another process sent, but for the sender: that one still ends
// the process.
TEST(ReleaseWriteFailureSignals, ASigpipeSentFromOutsideStillEndsTheProcess) {
  const auto result = run_in_child([] {
    if (!break_standard_error()) return 100;
    hold_write_failure_signals();
    const pid_t self = getpid();
    const pid_t sender = fork();
    if (sender == 0) _exit(kill(self, SIGPIPE) == 0 ? 0 : 1);
    int status = 0;
    if (waitpid(sender, &status, 0) != sender || status != 0) return 101;
    if (write(STDERR_FILENO, "lost\n", 5) != -1 || errno != EPIPE) return 102;
    release_write_failure_signals();
    return 103;
  });
  EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGPIPE)
      << result.status;
}

}  // namespace

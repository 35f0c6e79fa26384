#include "diagnostics.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <string>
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

// Standard error a pipe whose reader, this test, is alive, filled up to
// its last page when `room` is false; its descriptor stays blocking.
struct held_pipe {
  int ends[2] = {-1, -1};
  explicit held_pipe(bool room) {
    if (pipe(ends) == -1) return;
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    while (write(ends[1], page.data(), page.size()) > 0) {
    }
    if (room) {
      char taken[4096];
      if (read(ends[0], taken, sizeof taken) != sizeof taken) ends[0] = -1;
    }
    fcntl(ends[1], F_SETFL, 0);
  }
  ~held_pipe() {
    for (int fd : ends)
      if (fd != -1) close(fd);
  }
  // What the pipe holds after the filler.
  std::string after_filler() {
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string all;
    char chunk[65536];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) all.append(chunk, got);
    const size_t end = all.find_last_of('x');
    return end == std::string::npos ? all : all.substr(end + 1);
  }
};

struct stream_case {
  const char* name;
  bool room;         // the pipe has a page free when the line is written
  int drained_after_ms;  // the reader empties it this long after, or never (-1)
  const char* arrives;   // what reaches the pipe
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class WriteDiagnosticToAPipe : public ::testing::TestWithParam<stream_case> {};

// In a child, bounded: a line that waited for ever would fail the test,
// not hold it. The stream's flags are the same after the line.
TEST_P(WriteDiagnosticToAPipe, WaitsAtMostItsBoundAndLeavesTheFlags) {
  held_pipe stream(GetParam().room);
  ASSERT_NE(stream.ends[0], -1);
  const int writer = stream.ends[1];
  const pid_t child = start_child({}, [&] {
    if (dup2(writer, STDERR_FILENO) == -1) return 100;
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    write_diagnostic("ioctl(RNDADDENTROPY) failed: %d\n", 25);
    return fcntl(STDERR_FILENO, F_GETFL) == flags && !(flags & O_NONBLOCK) ? 0 : 101;
  });
  ASSERT_GT(child, 0);
  if (GetParam().drained_after_ms >= 0) {
    usleep(GetParam().drained_after_ms * 1000);
    char page[4096];
    ASSERT_EQ(read(stream.ends[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
  }
  EXPECT_EQ(describe_status(wait_for_exit(child, 5)), "exit status 0");
  EXPECT_EQ(stream.after_filler(), GetParam().arrives);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteDiagnosticToAPipe,
    ::testing::Values(
        stream_case{"with_room", true, -1, "ioctl(RNDADDENTROPY) failed: 25\n"},
        // Read within the bound: the line waits and arrives whole.
        stream_case{"full_read_after_30_ms", false, 30, "ioctl(RNDADDENTROPY) failed: 25\n"},
        // Never read while the line waits: lost, after at most 100 ms.
        stream_case{"full_never_read", false, -1, ""},
        // Read only long after the bound: lost all the same.
        stream_case{"full_read_after_500_ms", false, 500, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A fatal error's line can be longer than a pipe takes at once: one page
// free takes its first PIPE_BUF bytes whole, and the rest, with no room
// left and nobody reading, is dropped within the bound instead of holding
// the write.
TEST(WriteLine, ALineLongerThanThePipesRoomNeverHoldsTheWrite) {
  held_pipe stream(true);
  ASSERT_NE(stream.ends[0], -1);
  const int writer = stream.ends[1];
  const std::string line(5000, 'y');
  const pid_t child = start_child({}, [&] {
    if (dup2(writer, STDERR_FILENO) == -1) return 100;
    const iovec parts[] = {{const_cast<char*>(line.data()), 1000},
                           {const_cast<char*>(line.data()) + 1000, 4000}};
    write_line(STDERR_FILENO, parts, 2);
    return 0;
  });
  EXPECT_EQ(describe_status(wait_for_exit(child, 5)), "exit status 0");
  EXPECT_EQ(stream.after_filler(), std::string(PIPE_BUF, 'y'));
}

// An init that sends standard error to the kernel's log opens /dev/kmsg
// for writing only, for which poll never reports POLLOUT: the line must
// still reach the log, as it does from any file that takes a write at once.
TEST(WriteLine, ReachesTheKernelLogAsStandardError) {
  const int log = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (log == -1 || access("/dev/kmsg", W_OK) != 0)
    GTEST_SKIP() << "the kernel's log cannot be read and written here (as root it can)";
  lseek(log, 0, SEEK_END);
  const std::string marker = "write_line test " + std::to_string(getpid());
  const auto result = run_in_child([&] {
    const int kmsg = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (kmsg == -1 || dup2(kmsg, STDERR_FILENO) == -1) return 100;
    const std::string line = marker + "\n";
    const iovec part = {const_cast<char*>(line.data()), line.size()};
    write_line(STDERR_FILENO, &part, 1);
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
  // Each read of /dev/kmsg returns one record.
  bool found = false;
  char record[8192];
  for (ssize_t got; !found && (got = read(log, record, sizeof record)) != 0;) {
    if (got == -1 && errno == EPIPE) continue;  // records overwritten meanwhile
    if (got == -1) break;
    found = std::string(record, static_cast<size_t>(got)).find(marker) != std::string::npos;
  }
  close(log);
  EXPECT_TRUE(found) << "\"" << marker << "\" is not in the kernel's log";
}

}  // namespace

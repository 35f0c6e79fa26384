/*
 * Lets error_exit end a child process, then examines from outside what it left behind: the exit
 * status, the text on standard error and the line sent to a log socket. In every case errno is set
 * right before the call, after any set-up that could change it. The syslog cases also put a
 * listener in the parent, which must exist before the child starts and is read after it ends.
 */
#include "error_exit.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

namespace {

TEST(ErrorExit, WritesMessageAndErrorNumberAndExitsWithOne) {
  EXPECT_EXIT(
      {
        errno = ENOENT;
        error_exit("failed to open RANDOM device");
      },
      testing::ExitedWithCode(1),
      "^failed to open RANDOM device: errno=2 \\(if applicable\\) -> No such file or directory\n$");
}

// The limit covers the message alone: of 5000 characters 4095 remain, and the errno suffix and
// newline still follow in full.
TEST(ErrorExit, CutsALongMessageTo4095Characters) {
  const auto result = run_in_child([]() -> int {
    errno = 0;
    error_exit("%s", std::string(5000, 'x').c_str());
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 1);
  EXPECT_EQ(result.standard_error, std::string(4095, 'x') + ": errno=0 (if applicable) -> Success\n");
}

TEST(ErrorExit, ReportsTheErrorNumberThatStoodOnEntry) {
  // In the C locale a wide string with a non-ASCII character cannot be
  // encoded: formatting it sets errno to EILSEQ.
  const auto result = run_in_child([]() -> int {
    errno = ENOENT;
    error_exit("cannot say %ls", L"\u00e9t\u00e9");
  });
  EXPECT_EQ(WEXITSTATUS(result.status), 1);
  EXPECT_NE(result.standard_error.find(": errno=2 (if applicable) -> No such file or directory\n"),
            std::string::npos)
      << result.standard_error;
}

struct syslog_case {
  const char* name;
  bool disturb_errno;  // stderr closed and an unencodable argument
  int log_type = SOCK_DGRAM;  // of the log daemon's socket
};

void PrintTo(const syslog_case& c, std::ostream* os) { *os << c.name; }

class ErrorExitSyslog : public ::testing::TestWithParam<syslog_case> {};

TEST_P(ErrorExitSyslog, LogsTheMessageAtErrPriorityWithTheCallersErrorText) {
  const std::string why = why_no_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  temp_dir dir;
  syslog_listener log(dir.file("log"), GetParam().log_type);
  const bool disturb = GetParam().disturb_errno;
  const auto result = run_in_child([&]() -> int {
    // A failed set-up returns 100, which the check for status 1 below tells apart from
    // error_exit's own ending.
    if (!set_up_devices({.random = random_stand_in::missing, .own_dev = true,
                        .log_socket = dir.file("log")}))
      return 100;
    if (disturb) close(2);  // the write to standard error now fails with EBADF
    errno = ENOENT;
    if (disturb) error_exit("failed to open RANDOM device%ls", L"\u00e9");
    error_exit("failed to open RANDOM device");
  });
  EXPECT_EQ(WEXITSTATUS(result.status), 1);
  const std::string line = log.receive(10);
  // Priority 11 is facility user (1) times 8 plus severity err (3).
  EXPECT_EQ(line.substr(0, 4), "<11>") << line;
  // One tail serves all cases: the text before an unencodable %ls is kept and nothing is added for
  // it.
  const std::string tail = ": 'failed to open RANDOM device': No such file or directory";
  // Without this check a shorter line would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(line.size(), tail.size()) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorExitSyslog,
                         ::testing::Values(syslog_case{"plain", false},
                                           syslog_case{"errno_disturbed", true},
                                           syslog_case{"stream_socket", false, SOCK_STREAM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

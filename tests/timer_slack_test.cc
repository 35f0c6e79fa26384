#include "timer_slack.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "test_support.h"

namespace {

// Each case runs in a child: the slack belongs to the thread that sets it
// and would otherwise leak into the other tests of this process. The child
// starts from the kernel's default slack, 50 us.
struct slack_case {
  const char* name;
  // Makes the kernel refuse the request, through a seccomp filter.
  bool refused;
  int result;           // of request_fine_timer_slack
  unsigned long slack;  // the thread's slack afterwards, in nanoseconds
  const char* standard_error;
};

void PrintTo(const slack_case& c, std::ostream* os) { *os << c.name; }

class RequestFineTimerSlack : public ::testing::TestWithParam<slack_case> {};

TEST_P(RequestFineTimerSlack, SetsOneNanosecondOrSaysWhyInOneLine) {
  const slack_case& c = GetParam();
  const auto result = run_in_child([&] {
    if (prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL) != 0) return 100;
    if (c.refused && !refuse_timer_slack_requests()) return 101;
    if (request_fine_timer_slack() != c.result) return 102;
    return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) == c.slack
               ? 0
               : 103;
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, c.standard_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFineTimerSlack,
    ::testing::Values(slack_case{"granted_silently", false, 0, 1, ""},
                      // The refusal is one line with its error number, and
                      // changes nothing.
                      slack_case{"refused", true, EPERM, 50000,
                                 "prctl(PR_SET_TIMERSLACK) failed: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

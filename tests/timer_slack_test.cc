#include "timer_slack.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "test_support.h"

namespace {

// Each case runs in a child: the slack belongs to the thread that sets it
// and would otherwise leak into the other tests of this process.

TEST(RequestFineTimerSlack, SetsOneNanosecondSilently) {
  const auto result = run_in_child([] {
    if (prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL) != 0) return 100;
    if (request_fine_timer_slack() != 0) return 101;
    return prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL) == 1 ? 0 : 102;
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, "");
}

TEST(RequestFineTimerSlack, RefusalIsOneLineWithItsErrorNumberAndChangesNothing) {
  const auto result = run_in_child([] {
    if (prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL) != 0) return 100;
    if (!refuse_timer_slack_requests()) return 101;
    if (request_fine_timer_slack() != EPERM) return 102;
    return prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL) == 50000 ? 0 : 103;
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, "prctl(PR_SET_TIMERSLACK) failed: 1\n");
}

}  // namespace

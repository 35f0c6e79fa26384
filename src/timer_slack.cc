#include "timer_slack.h"

#include <cerrno>
#include <sys/prctl.h>

#include "diagnostics.h"

int request_fine_timer_slack() {
  // With the default slack the kernel may let a 100-microsecond sleep run
  // about 50 microseconds late so that it can batch wake-ups; the daemon's
  // pairs of sleeps then take half as long again as they need to, and the
  // first block reaches the kernel that much later.
  errno = 0;
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0) return 0;
  const int request_error = errno;
  write_diagnostic("prctl(PR_SET_TIMERSLACK) failed: %d\n", request_error);
  return request_error;
}

// A wall clock for the daemon that moves only when it sleeps, loaded into
// the real binary with LD_PRELOAD: each usleep returns at once and advances
// the clock by QUORVEND_FAKE_STEP_US microseconds, plus, when
// QUORVEND_FAKE_JITTER_US is set, a pseudo-random 0 to JITTER - 1 more, and
// when QUORVEND_FAKE_FIRST_EXTRA_US is set, that much more on every other
// sleep, the first included. A step without jitter is a tick clock as the
// daemon meets it on a machine whose only clock source is the timer
// interrupt; the extra time is a clock that jitters but whose first sleep of
// each pair is always the longer, as under load. QUORVEND_FAKE_ONES_PER_MILLE,
// or QUORVEND_FAKE_REPEATS_PER_MILLE with QUORVEND_FAKE_RUN_CAP, script the
// order of each pair's sleeps instead (fake_clock.h): bits that lean to one
// value, or that repeat the one before, as in guests whose host idles.

#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>

#include "fake_clock.h"

namespace {

int64_t setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? atoll(value) : 0;
}

fake_clock_script& script() {
  static fake_clock_script clock{setting("QUORVEND_FAKE_STEP_US"),
                                 setting("QUORVEND_FAKE_JITTER_US"),
                                 setting("QUORVEND_FAKE_FIRST_EXTRA_US"),
                                 setting("QUORVEND_FAKE_ONES_PER_MILLE"),
                                 setting("QUORVEND_FAKE_REPEATS_PER_MILLE"),
                                 setting("QUORVEND_FAKE_RUN_CAP")};
  return clock;
}

}  // namespace

extern "C" int gettimeofday(timeval* __restrict now, void* __restrict) noexcept {
  now->tv_sec = static_cast<time_t>(script().now_us / 1'000'000);
  now->tv_usec = static_cast<suseconds_t>(script().now_us % 1'000'000);
  return 0;
}

extern "C" int usleep(useconds_t) {
  script().sleep();
  return 0;
}

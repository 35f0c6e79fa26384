// A wall clock for the daemon that moves only when it sleeps, loaded into
// the real binary with LD_PRELOAD: each usleep returns at once and advances
// the clock by QUORVEND_FAKE_STEP_US microseconds, plus, when
// QUORVEND_FAKE_JITTER_US is set, a pseudo-random 0 to JITTER - 1 more, and
// when QUORVEND_FAKE_FIRST_EXTRA_US is set, that much more on every other
// sleep, the first included. A step without jitter is a tick clock as the
// daemon meets it on a machine whose only clock source is the timer
// interrupt; the extra time is a clock that jitters but whose first sleep of
// each pair is always the longer, as under load.

#include <cstdint>
#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>

namespace {

int64_t setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? atoll(value) : 0;
}

// Any epoch below 2^32 s; a recent one, like a real clock's.
int64_t now_microseconds = 1'800'000'000LL * 1'000'000;
uint32_t jitter_state = 1;

}  // namespace

extern "C" int gettimeofday(timeval* __restrict now, void* __restrict) noexcept {
  now->tv_sec = static_cast<time_t>(now_microseconds / 1'000'000);
  now->tv_usec = static_cast<suseconds_t>(now_microseconds % 1'000'000);
  return 0;
}

extern "C" int usleep(useconds_t) {
  static const int64_t step = setting("QUORVEND_FAKE_STEP_US");
  static const int64_t jitter = setting("QUORVEND_FAKE_JITTER_US");
  static const int64_t first_extra = setting("QUORVEND_FAKE_FIRST_EXTRA_US");
  static int64_t sleeps = 0;
  now_microseconds += step + (sleeps++ % 2 == 0 ? first_extra : 0);
  if (jitter > 0) {
    jitter_state = jitter_state * 1664525u + 1013904223u;
    now_microseconds += (jitter_state >> 16) % jitter;
  }
  return 0;
}

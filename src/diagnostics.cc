#include "diagnostics.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

sigset_t write_failure_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  return set;
}

}  // namespace

void write_diagnostic(const char* format, ...) {
  // Every diagnostic is a fixed text with a number or a name in it. A small
  // buffer of its own, rather than stdio's unbuffered standard error, which
  // formats through a buffer of 8 KiB on the stack.
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  const size_t size = static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1;
  hold_write_failure_signals();
  const ssize_t written = write(STDERR_FILENO, line, size);
  static_cast<void>(written);  // a lost line is lost: there is nowhere to say so
  release_write_failure_signals();
}

void hold_write_failure_signals() {
  const sigset_t set = write_failure_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_write_failure_signals() {
  const sigset_t set = write_failure_signals();
  // A failed write raises its signal as if the process had sent it to
  // itself (SI_USER from its own pid). Any other sender's signal is taken
  // off the queue with them and sent again once the signals are unblocked.
  int resend[2];
  int count = 0;
  const timespec no_wait{0, 0};
  siginfo_t info;
  for (int taken; (taken = sigtimedwait(&set, &info, &no_wait)) > 0;)
    if ((info.si_code != SI_USER || info.si_pid != getpid()) && count < 2)
      resend[count++] = taken;
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  for (int i = 0; i < count; ++i) kill(getpid(), resend[i]);
}

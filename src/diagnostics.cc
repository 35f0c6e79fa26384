#include "diagnostics.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

sigset_t write_failure_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  // A background process of a terminal with tostop set is sent SIGTTOU at
  // each write there, which stops it; process 1 of a PID namespace gets
  // none, and the kernel restarts the write for ever. Held, the signal lets
  // the write through.
  sigaddset(&set, SIGTTOU);
  return set;
}

long long monotonic_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The next piece of the line: at most PIPE_BUF bytes from offset done on.
// A pipe that poll finds writable has a page free, and a write of at most
// PIPE_BUF bytes either fits there whole or waits: it never waits with a
// page free.
int next_piece(const iovec* parts, int count, size_t done, iovec (&piece)[8]) {
  int pieces = 0;
  size_t room = PIPE_BUF;
  for (int i = 0; i < count && pieces < 8 && room > 0; ++i) {
    if (done >= parts[i].iov_len) {
      done -= parts[i].iov_len;
      continue;
    }
    const size_t length = parts[i].iov_len - done < room ? parts[i].iov_len - done : room;
    piece[pieces++] = {static_cast<char*>(parts[i].iov_base) + done, length};
    room -= length;
    done = 0;
  }
  return pieces;
}

}  // namespace

void write_line(int fd, const iovec* parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  struct stat stream_kind {};
  const bool known = fstat(fd, &stream_kind) == 0;
  const bool socket = known && S_ISSOCK(stream_kind.st_mode);
  // Only a pipe, a socket or a terminal can hold a writer until someone
  // reads. Any other file takes a write at once, and poll says nothing of
  // it: /dev/kmsg opened for writing only, where an early boot's init sends
  // standard error, never reports POLLOUT.
  const bool can_hold = !known || S_ISFIFO(stream_kind.st_mode) || socket ||
                        (S_ISCHR(stream_kind.st_mode) && isatty(fd) == 1);
  hold_write_failure_signals();
  const long long deadline = monotonic_milliseconds() + kLineWaitMilliseconds;
  for (size_t done = 0; done < total;) {
    const long long left = deadline - monotonic_milliseconds();
    if (left < 0) break;
    if (can_hold) {
      pollfd stream = {fd, POLLOUT, 0};
      const int ready = poll(&stream, 1, static_cast<int>(left));
      if (ready == -1 && errno == EINTR) continue;
      // Not writable in time, or an error or hang-up: a pipe without a
      // reader reports POLLERR, and the line is dropped without the write
      // that would raise SIGPIPE.
      if (ready != 1 || (stream.revents & (POLLERR | POLLHUP | POLLNVAL)) ||
          !(stream.revents & POLLOUT))
        break;
    }
    iovec piece[8];
    const int pieces = next_piece(parts, count, done, piece);
    ssize_t written;
    if (socket) {
      msghdr message{};
      message.msg_iov = piece;
      message.msg_iovlen = static_cast<size_t>(pieces);
      written = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      written = writev(fd, piece, pieces);
    }
    if (written == -1 && errno == EINTR) continue;
    // A lost line is lost: there is nowhere to say so.
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  release_write_failure_signals();
}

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
  const iovec part = {line, size};
  write_line(STDERR_FILENO, &part, 1);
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
  int resend[3];
  int count = 0;
  const timespec no_wait{0, 0};
  siginfo_t info;
  for (int taken; (taken = sigtimedwait(&set, &info, &no_wait)) > 0;)
    if ((info.si_code != SI_USER || info.si_pid != getpid()) && count < 3)
      resend[count++] = taken;
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  for (int i = 0; i < count; ++i) kill(getpid(), resend[i]);
}

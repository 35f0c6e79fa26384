#include "diagnostics.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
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

// A description of the pipe behind fd of this process's own, opened anew
// through /proc and without waiting, or -1 where that cannot be done (no
// /proc, no descriptor left, not permitted, a FIFO without a reader, fd
// not open for writing). Its O_NONBLOCK is its own: the description that fd shares with
// whoever started the process keeps its flags.
int open_own_description_of_pipe(int fd) {
  const int access = fcntl(fd, F_GETFL);
  if (access == -1 || (access & O_ACCMODE) == O_RDONLY) return -1;
  // "/proc/self/fd/" and the number, formatted by hand: nothing of stdio
  // on the daemon's small stack.
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int length = 0;
  for (unsigned n = static_cast<unsigned>(fd); length == 0 || n > 0; n /= 10)
    digits[length++] = static_cast<char>('0' + n % 10);
  char* end = path + sizeof "/proc/self/fd/" - 1;
  while (length > 0) *end++ = digits[--length];
  *end = '\0';
  return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  const bool pipe = known && S_ISFIFO(stream_kind.st_mode);
  const bool can_hold = !known || pipe || socket ||
                        (S_ISCHR(stream_kind.st_mode) && isatty(fd) == 1);
  // A pipe takes a piece at once when its last page has room for it, but
  // poll reports it writable only when a whole page is free: a pipe that
  // has all its pages in use, the last one all but empty, would lose a line
  // it can take. So a pipe, through a description of its own that may not
  // wait, and a socket, sent to without waiting, are written first, and
  // waited for only when they take nothing; a terminal, and a pipe whose
  // own description cannot be opened, are waited for first.
  const int own_description = pipe ? open_own_description_of_pipe(fd) : -1;
  const int target = own_description != -1 ? own_description : fd;
  const bool write_first = socket || own_description != -1;
  hold_write_failure_signals();
  const long long deadline = monotonic_milliseconds() + kLineWaitMilliseconds;
  bool wait = can_hold && !write_first;
  for (size_t done = 0; done < total;) {
    const long long left = deadline - monotonic_milliseconds();
    if (left < 0) break;
    if (can_hold) {
      // A stream written first is only looked at, without waiting.
      pollfd stream = {target, POLLOUT, 0};
      const int ready = poll(&stream, 1, wait ? static_cast<int>(left) : 0);
      if (ready == -1 && errno == EINTR && wait) continue;
      // An error or hang-up: a pipe without a reader reports POLLERR (its
      // own description opens all the same), and the line is dropped
      // without the write that would raise SIGPIPE.
      if (ready == 1 && (stream.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
      // Not writable in time, or no poll to wait with.
      if (wait && (ready != 1 || !(stream.revents & POLLOUT))) break;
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
      written = writev(target, piece, pieces);
    }
    if (written == -1 && errno == EINTR) continue;
    // Taken nothing: waited for, then written again.
    if (written == -1 && errno == EAGAIN && write_first) {
      wait = true;
      continue;
    }
    // A lost line is lost: there is nowhere to say so.
    if (written <= 0) break;
    done += static_cast<size_t>(written);
    wait = can_hold && !write_first;
  }
  if (own_description != -1) close(own_description);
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

#include "error_exit.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

iovec part(const char* text) { return {const_cast<char*>(text), strlen(text)}; }

// The line syslog() sends when openlog was never called: facility LOG_USER,
// and the program's name as started (argv[0]'s last component) as its
// identity. syslog() itself can block for ever: its send waits while the
// log's queue is full (a stopped or stuck log daemon), and its time stamp
// reads the TZ variable and opens the file that names, which may be a FIFO.
// So the line goes out on a non-blocking socket and without a time stamp,
// which the log daemon adds on receipt; when the log cannot take it, it is
// dropped. Each part goes straight from where it lies, so that no second
// buffer of the message's size is needed on the stack.
void send_to_log(const char* message, const char* error_text) {
  static_assert((LOG_USER | LOG_ERR) == 11, "the line's priority field");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  // A log daemon that listens on a stream socket (EPROTOTYPE for the
  // datagram) gets the line as syslog() sends it there, ended by a NUL.
  const int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (const int type : types) {
    const int log = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (log == -1) return;  // no descriptor left, for instance
    if (connect(log, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      iovec parts[] = {part("<11>"), part(program_invocation_short_name),
                       part(": '"),  part(message),
                       part("': "),  part(error_text),
                       {const_cast<char*>(""), 1}};
      msghdr line{};
      line.msg_iov = parts;
      line.msg_iovlen = sizeof parts / sizeof parts[0] - (type == SOCK_DGRAM ? 1 : 0);
      sendmsg(log, &line, MSG_DONTWAIT | MSG_NOSIGNAL);
      close(log);
      return;
    }
    const bool stream_socket = errno == EPROTOTYPE;
    close(log);
    if (!stream_socket) return;
  }
}

}  // namespace

void error_exit(const char* format, ...) {
  // Formatting can itself set errno (a wide string that the locale cannot
  // encode gives EILSEQ), so the caller's number is saved before anything
  // else runs.
  const int error_number = errno;

  // Zeroed so that a format that fails part-way still leaves a terminated
  // message.
  char message[4096] = "";
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  const char* error_text = strerror(error_number);
  char number[16];
  snprintf(number, sizeof number, "%d", error_number);
  // "%s: errno=%d (if applicable) -> %s\n" in one write, gathered from its
  // parts rather than formatted through stdio's buffer on the stack.
  iovec line[] = {part(message), part(": errno="), part(number),
                  part(" (if applicable) -> "), part(error_text), part("\n")};
  // A stream that cannot take it in time loses it: the status still says
  // it, and the log may.
  write_line(STDERR_FILENO, line, sizeof line / sizeof line[0]);

  send_to_log(message, error_text);
  exit(1);
}

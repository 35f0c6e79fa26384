#include "error_exit.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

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

  fprintf(stderr, "%s: errno=%d (if applicable) -> %s\n", message,
          error_number, strerror(error_number));

  // No openlog: the system's default identity and facility apply. The %m of
  // syslog reads errno, which the write above may have changed.
  errno = error_number;
  syslog(LOG_ERR, "'%s': %m", message);
  exit(1);
}

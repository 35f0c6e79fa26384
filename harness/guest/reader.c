/* A program that reads randomness once, as the first program of a boot
 * would: 32 bytes from /dev/urandom ("urandom"), from /dev/random
 * ("random"), or from a blocking getrandom(buf, 32, 0) ("getrandom").
 *
 * Before and after its call it asks the kernel, without waiting, whether
 * its random generator is ready (getrandom with GRND_NONBLOCK fails with
 * EAGAIN until it is; unlike a read of /dev/urandom or a blocking
 * getrandom, that question does not make the kernel seed itself). It puts
 * a line before and after its call into the kernel log, on the kernel's
 * clock, and reports on its standard output:
 *
 *   QVB reader kind=K got=N error=E ready_before=0|1 ready_after=0|1
 *       blocked=SECONDS cpu=SECONDS
 *
 * blocked is the wall time its call took, cpu the processor time it spent,
 * much of it in the kernel when the kernel seeds itself in its call. It
 * exits 0 when the call returned all 32 bytes, 1 when not, 2 on bad use.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

enum { WANTED = 32 };

static double seconds(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* 1 ready, 0 not yet, -1 the kernel cannot say (no getrandom). */
static int kernel_ready(void) {
  unsigned char byte;
  if (getrandom(&byte, 1, GRND_NONBLOCK) == 1) return 1;
  return errno == EAGAIN ? 0 : -1;
}

/* A line in the kernel log, stamped with the kernel's own clock. */
static void mark(const char *kind, const char *what) {
  char line[96];
  int length = snprintf(line, sizeof line, "qvboot: reader %s %s\n", kind, what);
  int log = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (log < 0) return;
  if (write(log, line, (size_t)length) < 0) {
    /* The log is only a witness; the report below still goes out. */
  }
  close(log);
}

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "urandom") != 0 && strcmp(argv[1], "random") != 0 &&
                    strcmp(argv[1], "getrandom") != 0)) {
    fprintf(stderr, "usage: reader urandom|random|getrandom\n");
    return 2;
  }
  const char *kind = argv[1];
  unsigned char buffer[WANTED];
  const int ready_before = kernel_ready();
  mark(kind, "calls");
  const double began = seconds(CLOCK_MONOTONIC);
  const double cpu_began = seconds(CLOCK_PROCESS_CPUTIME_ID);
  ssize_t got;
  if (strcmp(kind, "getrandom") != 0) {
    const int device = open(kind[0] == 'u' ? "/dev/urandom" : "/dev/random", O_RDONLY | O_CLOEXEC);
    got = device < 0 ? -1 : read(device, buffer, sizeof buffer);
  } else {
    got = getrandom(buffer, sizeof buffer, 0);
  }
  const int error = got < 0 ? errno : 0;
  const double blocked = seconds(CLOCK_MONOTONIC) - began;
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_began;
  mark(kind, "returned");
  printf("QVB reader kind=%s got=%zd error=%d ready_before=%d ready_after=%d blocked=%.3f "
         "cpu=%.3f\n", kind, got, error, ready_before, kernel_ready(), blocked, cpu);
  return got == WANTED ? 0 : 1;
}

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
 *
 * "drain SECONDS" is a consumer that keeps asking /dev/random for more:
 * reads of up to 512 bytes, 10 ms apart (at most 51,200 bytes a second, so
 * that a kernel that never blocks does not spend the guest's processor on
 * it), for SECONDS, a blocked read cut off at the end. It reports
 *
 *   QVB drain seconds=S got=N reads=R first=SECONDS|none ready_before=0|1
 *       ready_after=0|1 cpu=SECONDS
 *
 * first being when its first byte came, from its start.
 *
 * "poll" asks, without waiting, whether /dev/random would take a write
 * now (the kernel's call for entropy) and reports it beside the credited
 * bits:
 *
 *   QVB writable ready=0|1 writable=0|1 entropy_avail=BITS
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

enum { WANTED = 32 };

static double seconds_of(clockid_t clock) {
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

static volatile sig_atomic_t drain_over;

static void end_drain(int signal_number) {
  (void)signal_number;
  drain_over = 1;
}

static int drain(const char *seconds_text) {
  char *end;
  const long seconds = strtol(seconds_text, &end, 10);
  if (*end != '\0' || seconds < 1) {
    fprintf(stderr, "usage: reader drain SECONDS\n");
    return 2;
  }
  const int device = open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (device < 0) {
    printf("QVB drain seconds=%ld got=0 reads=0 first=none error=%d\n", seconds, errno);
    return 1;
  }
  /* No SA_RESTART: the alarm must cut a read that blocks. */
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = end_drain;
  sigaction(SIGALRM, &action, NULL);
  const int ready_before = kernel_ready();
  mark("drain", "starts");
  const double began = seconds_of(CLOCK_MONOTONIC);
  const double cpu_began = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  alarm((unsigned)seconds);
  unsigned char buffer[512];
  long long got = 0, reads = 0;
  double first = -1;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (!drain_over) {
    const ssize_t n = read(device, buffer, sizeof buffer);
    if (n > 0) {
      if (first < 0) first = seconds_of(CLOCK_MONOTONIC) - began;
      got += n;
      ++reads;
    }
    if (n < 0 && errno != EINTR) break;
    if (!drain_over) nanosleep(&pause, NULL);
  }
  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_began;
  mark("drain", "ends");
  char first_text[32] = "none";
  if (first >= 0) snprintf(first_text, sizeof first_text, "%.3f", first);
  printf("QVB drain seconds=%ld got=%lld reads=%lld first=%s ready_before=%d ready_after=%d "
         "cpu=%.3f\n", seconds, got, reads, first_text, ready_before, kernel_ready(), cpu);
  return 0;
}

static int poll_writable(void) {
  const int device = open("/dev/random", O_WRONLY | O_CLOEXEC);
  struct pollfd want = {device, POLLOUT, 0};
  const int writable = device >= 0 && poll(&want, 1, 0) == 1 && (want.revents & POLLOUT);
  char bits[32] = "?";
  FILE *avail = fopen("/proc/sys/kernel/random/entropy_avail", "r");
  if (avail != NULL) {
    if (fscanf(avail, "%31s", bits) != 1) snprintf(bits, sizeof bits, "?");
    fclose(avail);
  }
  printf("QVB writable ready=%d writable=%d entropy_avail=%s\n", kernel_ready(), writable, bits);
  return device < 0 ? 1 : 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "drain") == 0) return drain(argv[2]);
  if (argc == 2 && strcmp(argv[1], "poll") == 0) return poll_writable();
  if (argc != 2 || (strcmp(argv[1], "urandom") != 0 && strcmp(argv[1], "random") != 0 &&
                    strcmp(argv[1], "getrandom") != 0)) {
    fprintf(stderr, "usage: reader urandom|random|getrandom | drain SECONDS | poll\n");
    return 2;
  }
  const char *kind = argv[1];
  unsigned char buffer[WANTED];
  const int ready_before = kernel_ready();
  mark(kind, "calls");
  const double began = seconds_of(CLOCK_MONOTONIC);
  const double cpu_began = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  ssize_t got;
  if (strcmp(kind, "getrandom") != 0) {
    const int device = open(kind[0] == 'u' ? "/dev/urandom" : "/dev/random", O_RDONLY | O_CLOEXEC);
    got = device < 0 ? -1 : read(device, buffer, sizeof buffer);
  } else {
    got = getrandom(buffer, sizeof buffer, 0);
  }
  const int error = got < 0 ? errno : 0;
  const double blocked = seconds_of(CLOCK_MONOTONIC) - began;
  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_began;
  mark(kind, "returned");
  printf("QVB reader kind=%s got=%zd error=%d ready_before=%d ready_after=%d blocked=%.3f "
         "cpu=%.3f\n", kind, got, error, ready_before, kernel_ready(), blocked, cpu);
  return got == WANTED ? 0 : 1;
}

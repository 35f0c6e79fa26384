#include "cpu_latency.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.h"

int cpu_latency_fd = -1;

namespace {

const char kDevice[] = "/dev/cpu_dma_latency";

// The first failure, kept so that it is reported once and not retried: a
// device that is missing or refused stays so for the process's life.
int request_error = 0;

enum class failed_call { open, write };

int give_up(failed_call call, int error) {
  request_error = error;
  if (call == failed_call::open)
    write_diagnostic("Failed to open %s: %d\n", kDevice, error);
  else
    write_diagnostic("write(%s) failed: %d\n", kDevice, error);
  return error;
}

}  // namespace

int hold_cpu_latency_request() {
  if (cpu_latency_fd != -1 || request_error != 0) return request_error;
  errno = 0;
  int fd = open(kDevice, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return give_up(failed_call::open, errno);
  // Never on a standard stream, where a diagnostic would land on the device;
  // the daemon has them open, a sampler started with one closed may not.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int move_error = errno;
    close(fd);
    if (moved == -1) return give_up(failed_call::open, move_error);
    fd = moved;
  }
  // The kernel reads a 32-bit value in microseconds; 0 forbids every idle
  // state that takes any time to leave.
  const int32_t latency_us = 0;
  errno = 0;
  if (write(fd, &latency_us, sizeof latency_us) != sizeof latency_us) {
    const int write_error = errno != 0 ? errno : EIO;
    close(fd);
    return give_up(failed_call::write, write_error);
  }
  cpu_latency_fd = fd;
  return 0;
}

void release_cpu_latency_request() {
  if (cpu_latency_fd == -1) return;
  close(cpu_latency_fd);
  cpu_latency_fd = -1;
}

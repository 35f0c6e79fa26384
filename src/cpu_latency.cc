#include "cpu_latency.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

const char kDevice[] = "/dev/cpu_dma_latency";

enum class failed_call { open, write };

// The first failure is kept so that it is reported once and not retried: a
// device that is missing or refused stays so for the process's life.
int give_up(cpu_latency_request& request, failed_call call, int error) {
  request.error = error;
  if (call == failed_call::open)
    write_diagnostic("Failed to open %s: %d\n", kDevice, error);
  else
    write_diagnostic("write(%s) failed: %d\n", kDevice, error);
  return error;
}

}  // namespace

int hold_cpu_latency_request(cpu_latency_request& request) {
  if (request.fd != -1 || request.error != 0) return request.error;
  errno = 0;
  int fd = open(kDevice, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return give_up(request, failed_call::open, errno);
  // Never on a standard stream, where a diagnostic would land on the device;
  // the daemon has them open, a sampler started with one closed may not.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int move_error = errno;
    close(fd);
    if (moved == -1) return give_up(request, failed_call::open, move_error);
    fd = moved;
  }
  // The kernel reads a 32-bit value in microseconds; 0 forbids every idle
  // state that takes any time to leave.
  const int32_t latency_us = 0;
  errno = 0;
  if (write(fd, &latency_us, sizeof latency_us) != sizeof latency_us) {
    const int write_error = errno != 0 ? errno : EIO;
    close(fd);
    return give_up(request, failed_call::write, write_error);
  }
  request.fd = fd;
  return 0;
}

void release_cpu_latency_request(cpu_latency_request& request) {
  if (request.fd == -1) return;
  close(request.fd);
  request.fd = -1;
}

#include "cpu_latency.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

const char kDevice[] = "/dev/cpu_dma_latency";

// The kernel registers the device as a misc device (major 10) with a minor
// of its choosing, which sysfs shows as "10:259".
constexpr unsigned kMiscMajor = 10;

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

// Whether sysfs is mounted at /sys, told by the file system there, not by
// a read of one of its files, which can fail for other reasons (no
// descriptor left, something bound over the file). Anything else there, or
// no /sys at all, is an early initramfs's or a bare chroot's: any other
// failure to tell counts as sysfs, whose word is then missing.
bool sysfs_mounted() {
  struct statfs sys {};
  if (statfs("/sys", &sys) == -1) return errno != ENOENT;
  return sys.f_type == SYSFS_MAGIC;
}

// The number the kernel registered the device under, or 0 where it cannot
// be read or is not a number. Read without waiting, whatever stands there.
dev_t registered_device_number() {
  const int fd =
      open("/sys/class/misc/cpu_dma_latency/dev", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) return 0;
  char text[32];
  const ssize_t size = read(fd, text, sizeof text - 1);
  close(fd);
  if (size <= 0) return 0;
  text[size] = '\0';
  // "MAJOR:MINOR\n", parsed by hand: nothing of stdio on the daemon's
  // small stack.
  unsigned numbers[2] = {0, 0};
  int field = 0;
  bool digits = false;
  for (const char* c = text; *c != '\0' && *c != '\n'; ++c) {
    if (*c == ':' && field == 0 && digits) {
      field = 1;
      digits = false;
    } else if (*c >= '0' && *c <= '9' && numbers[field] < 100000000) {
      numbers[field] = numbers[field] * 10 + static_cast<unsigned>(*c - '0');
      digits = true;
    } else {
      return 0;
    }
  }
  return field == 1 && digits ? makedev(numbers[0], numbers[1]) : 0;
}

// Whatever else stands at the path, a regular file, a FIFO, a terminal or
// another device, is never written to: four bytes of zeros would overwrite
// a file, and a FIFO or a stopped terminal could hold the write. Only
// where sysfs is not mounted, and so cannot say, is any misc device taken;
// where it is, its number must be read and match.
bool is_the_kernels_device(int fd) {
  struct stat opened {};
  if (fstat(fd, &opened) == -1 || !S_ISCHR(opened.st_mode)) return false;
  if (!sysfs_mounted()) return major(opened.st_rdev) == kMiscMajor;
  const dev_t registered = registered_device_number();
  return registered != 0 && opened.st_rdev == registered;
}

}  // namespace

int hold_cpu_latency_request(cpu_latency_request& request) {
  if (request.fd != -1 || request.error != 0) return request.error;
  errno = 0;
  // Without waiting: a FIFO without a reader fails the open (ENXIO) instead
  // of holding it, and a terminal neither waits for a carrier nor becomes
  // the daemon's controlling terminal. The flag is this open's own.
  int fd = open(kDevice, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) return give_up(request, failed_call::open, errno);
  if (!is_the_kernels_device(fd)) {
    close(fd);
    return give_up(request, failed_call::open, ENODEV);
  }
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
  // state that takes any time to leave. The device takes it at once.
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

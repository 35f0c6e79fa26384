#include "random_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/random.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "diagnostics.h"
#include "error_exit.h"
#include "system_calls.h"

int random_device_fd = -1;

static_assert(sizeof(rand_pool_info) == 8,
              "the request record is two ints followed by the payload");

// The request code encodes the direction bits, and those differ between
// architectures: a build against the wrong kernel headers would have every
// request answered with ENOTTY. Checked where the code is known.
#if defined(__mips__)
static_assert(RNDADDENTROPY == 0x80085203, "RNDADDENTROPY on MIPS");
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__)
static_assert(RNDADDENTROPY == 0x40085203, "RNDADDENTROPY on x86 and arm");
#endif

int open_random_device() {
  errno = 0;
  // Not blocking in the open: a FIFO without a reader in the device's place
  // would keep the daemon there for ever without a word. An open that cannot
  // finish at once fails (ENXIO for that FIFO), and is reported as any other.
  random_device_fd = open("/dev/random", O_WRONLY | O_NONBLOCK);
  if (random_device_fd != -1) {
    // The flag only mattered for the open. Were it to stay (the clearing
    // fails), nothing changes: the request and the wait ignore it.
    const int flags = fcntl(random_device_fd, F_GETFL);
    if (flags != -1) fcntl(random_device_fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
  }
  // Taken before the diagnostic is written, so that the number returned
  // belongs to the open and not to the write.
  const int open_error = errno;
  write_diagnostic("Failed to open %s: %d\n", "/dev/random", open_error);
  return open_error;
}

void wait_for_pool_demand() {
  // poll rather than select: a select set holds only descriptors below 1024.
  pollfd device = {random_device_fd, POLLOUT, 0};
  const int ready = poll(&device, 1, -1);
  if (ready == -1) error_exit("select() bang");
  // A bad descriptor or a device error is reported in revents and would make
  // every later poll return at once: the loop would spin without end.
  if (device.revents & POLLNVAL) {
    errno = EBADF;
    error_exit("select() bang");
  }
  if (device.revents & (POLLERR | POLLHUP)) {
    errno = EIO;
    error_exit("select() bang");
  }
}

bool pool_demand_pending() {
  pollfd device = {random_device_fd, POLLOUT, 0};
  return poll(&device, 1, 0) == 1 && device.revents == POLLOUT;
}

int kernel_rng_add_entropy(const unsigned char* data, int length,
                           int credit) {
  auto* record = static_cast<rand_pool_info*>(
      system_calls.allocate(sizeof(rand_pool_info) + length));
  if (record == nullptr) {
    write_diagnostic("malloc failure in kernel_rng_add_entropy_no_bitcount_increase(%d)\n",
                     length);
    return -1;
  }
  record->entropy_count = credit;
  record->buf_size = length;
  memcpy(record->buf, data, length);

  errno = 0;
  const int request_error =
      ioctl(random_device_fd, RNDADDENTROPY, record) == -1 ? errno : 0;
  if (request_error != 0)
    write_diagnostic("ioctl(RNDADDENTROPY) failed: %d\n", request_error);
  free(record);
  return request_error;
}

int close_random_device() { return close(random_device_fd); }

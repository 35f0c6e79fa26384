#include "startup_environment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void open_closed_standard_streams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one: the ones below
    // it are open by now.
    if (open("/dev/null", O_RDWR) == stream) continue;
    // No /dev/null (an empty /dev): a descriptor of the root directory still
    // fills the number, and writes to it fail instead of reaching the device.
    open("/", O_PATH);
  }
}

namespace {

// The fallback for kernels before 5.9. Descriptors are closed after the
// listing is read, so that closing them does not disturb the listing.
bool close_listed_descriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  const int own = dirfd(listing);
  int found[256];
  int count = 0;
  bool more = false;
  while (dirent* entry = readdir(listing)) {
    const int fd = atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    if (count == 256) {
      more = true;
      break;
    }
    found[count++] = fd;
  }
  closedir(listing);
  for (int i = 0; i < count; ++i) close(found[i]);
  // Whatever did not fit is still listed: go round again.
  return more ? close_listed_descriptors() : true;
}

}  // namespace

void close_inherited_descriptors() {
#ifdef SYS_close_range
  // Called directly rather than through the C library's wrapper, which older
  // C libraries lack even where the kernel has the call. Any failure falls
  // back: ENOSYS before Linux 5.9, but also EPERM or another number from a
  // sandbox's or container runtime's seccomp filter.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  if (close_listed_descriptors()) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY) return;
  for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) close(static_cast<int>(fd));
}

void reset_inherited_signals() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    // SIGKILL, SIGSTOP and the C library's own signals refuse; they cannot
    // have been ignored.
    if (sigaction(signal_number, nullptr, &current) == -1) continue;
    if (current.sa_handler != SIG_IGN) continue;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool runs_as_process_one() { return getpid() == 1; }

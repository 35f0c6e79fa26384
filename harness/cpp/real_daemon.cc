#include "real_daemon.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// mknod fails when the path already exists, so this suits the fresh tmpfs and not the machine's
// own /dev. The umask still applies to 0666.
bool character_device(const char* path, unsigned major, unsigned minor) {
  return mknod(path, S_IFCHR | 0666, makedev(major, minor)) == 0;
}

// A bind mount needs something to mount over.
bool bind_over_new_file(const std::string& source, const char* target) {
  const int placeholder = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (placeholder == -1) return false;
  close(placeholder);
  return bind_over(source.c_str(), target);
}

// Replaces /dev with an empty tmpfs holding the null device; log_socket,
// when given, appears as /dev/log.
bool empty_dev(const std::string& log_socket) {
  // The mount comes first so that the null node lands in the tmpfs. It also hides the old /dev, so
  // the path in log_socket has to resolve without it.
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == -1 ||
      !character_device("/dev/null", 1, 3))
    return false;
  return log_socket.empty() || bind_over_new_file(log_socket, "/dev/log");
}

// The latency stand-in is opened before /dev is replaced, in the private
// namespace: a file of the old /dev (a terminal's /dev/pts/N) can then still
// be bound, through its descriptor.
bool latency_stand_in(int opened) {
  // -1 means that no latency file was asked for; a failed open has already ended set_up_devices.
  // The descriptor must still be open here, since the source is a path such as /proc/self/fd/5.
  return opened == -1 ||
         bind_over_new_file("/proc/self/fd/" + std::to_string(opened), "/dev/cpu_dma_latency");
}

bool stand_in_own_dev(const daemon_devices& devices) {
  switch (devices.random) {
    case random_stand_in::kernel: return character_device("/dev/random", 1, 8);
    case random_stand_in::urandom: return character_device("/dev/random", 1, 9);
    case random_stand_in::null: return character_device("/dev/random", 1, 3);
    case random_stand_in::stand_in:
    case random_stand_in::file: return bind_over_new_file(devices.file, "/dev/random");
    case random_stand_in::missing: return true;
  }
  return false;
}

bool stand_in_hosts_dev(const daemon_devices& devices) {
  switch (devices.random) {
    case random_stand_in::kernel: return true;
    case random_stand_in::urandom: return bind_over("/dev/urandom", "/dev/random");
    case random_stand_in::null: return bind_over("/dev/null", "/dev/random");
    case random_stand_in::stand_in:
    case random_stand_in::file: return bind_over(devices.file.c_str(), "/dev/random");
    case random_stand_in::missing: break;
  }
  errno = EINVAL;
  return false;
}

// Whether /dev/random is now /dev/urandom's device, 1:9: the guard that a
// daemon given predictable intervals does not sit in the device's wait.
bool random_is_urandom() {
  struct stat device {};
  if (stat("/dev/random", &device) == 0 && S_ISCHR(device.st_mode) &&
      device.st_rdev == makedev(1, 9))
    return true;
  errno = ENODEV;
  return false;
}

// The variables go through env, after the wrapper, so that a preloaded clock
// reaches the binary alone and not the tracer that runs it.
std::vector<std::string> command_of(const daemon_start& start) {
  // With wrapper {strace, -f}, environment {A=1}, binary d and args {-x} this gives: strace -f env
  // A=1 d -x. Without an environment, env is left out and the wrapper runs the binary directly.
  std::vector<std::string> argv = start.wrapper;
  if (!start.environment.empty()) {
    argv.push_back("env");
    argv.insert(argv.end(), start.environment.begin(), start.environment.end());
  }
  argv.push_back(start.binary);
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  return argv;
}

}  // namespace

bool set_up_devices(const daemon_devices& devices) {
  if (!devices.own_dev && devices.random == random_stand_in::kernel) return true;
  if (!enter_private_mounts()) return false;
  // O_PATH only names the file: opening a FIFO this way does not wait for a peer, and the
  // descriptor is enough for the later bind.
  const int latency = devices.latency_file.empty()
                          ? -1
                          : open(devices.latency_file.c_str(), O_PATH | O_CLOEXEC);
  if (!devices.latency_file.empty() && latency == -1) return false;
  const bool set_up = devices.own_dev ? empty_dev(devices.log_socket) &&
                                            stand_in_own_dev(devices) && latency_stand_in(latency)
                                      : stand_in_hosts_dev(devices);
  if (latency != -1) close(latency);
  if (!set_up) return false;
  return devices.random != random_stand_in::urandom || random_is_urandom();
}

pid_t start_daemon(const daemon_start& start, const redirection& redirect, int* terminal) {
  if ((start.as_nobody && (!start.wrapper.empty() || !start.environment.empty())) ||
      start.pool == nullptr || !start.pool->ready()) {
    errno = EINVAL;
    return -1;
  }
  daemon_devices devices = start.devices;
  if (devices.random == random_stand_in::stand_in) devices.file = start.pool->device();
  return start_child(
      redirect,
      [&]() -> int {
        if (!set_up_devices(devices)) return kDevicesNotSetUp;
        const int binary =
            start.as_nobody ? open(start.binary.c_str(), O_PATH | O_CLOEXEC) : -1;
        if (start.as_nobody && binary == -1) return 127;
        // Before anything the case plants: a filter of its own may stop the
        // calls that hand the listener over.
        if (!start.pool->intercept_in_child()) return kNotIntercepted;
        if (start.prepare) {
          const int refused = start.prepare();
          if (refused != 0) return refused;
        }
        if (start.as_nobody && (setgroups(0, nullptr) == -1 || setgid(65534) == -1 ||
                                setuid(65534) == -1))
          return kNotNobody;
        exec_program(command_of(start), binary);
      },
      terminal);
}

std::vector<std::string> tracer(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"strace", "-E", "ASAN_OPTIONS=detect_leaks=0"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::vector<std::string> fake_clock(int step_us, int jitter_us, int first_extra_us) {
  return fake_clock(fake_clock_script{step_us, jitter_us, first_extra_us});
}

std::vector<std::string> fake_clock(const fake_clock_script& script) {
  return {std::string("LD_PRELOAD=") + QUORVEND_FAKE_CLOCK,
          "QUORVEND_FAKE_STEP_US=" + std::to_string(script.step_us),
          "QUORVEND_FAKE_JITTER_US=" + std::to_string(script.jitter_us),
          "QUORVEND_FAKE_FIRST_EXTRA_US=" + std::to_string(script.first_extra_us),
          "QUORVEND_FAKE_ONES_PER_MILLE=" + std::to_string(script.ones_per_mille),
          "QUORVEND_FAKE_REPEATS_PER_MILLE=" + std::to_string(script.repeats_per_mille),
          "QUORVEND_FAKE_RUN_CAP=" + std::to_string(script.run_cap),
          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}

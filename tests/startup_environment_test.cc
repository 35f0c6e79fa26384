// The real binary started from hostile environments: closed standard
// streams, leaked descriptors, ignored and blocked signals, a standard output
// whose reader has gone. Each case runs the daemon in a private /dev of its
// own (null device, the kernel's random device or a stand-in, and a syslog
// socket read here), so that what reaches syslog is seen as well.

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

const char kBanner[] = "quorvend v0.3, feeds the kernel's entropy pool from timer jitter\n\n";
const char kDeviceFileContent[] = "a regular file where the device should be\n";

// What stands at /dev/random in the daemon's private /dev.
enum class device { kernel, regular_file, fifo, missing };

// How the background process ends: the test sends it a signal, the test's
// reader of the FIFO device goes away, or it ends on its own.
enum class ending { sigterm, sigpipe, reader_leaves, by_itself };

struct startup_case {
  const char* name;
  device dev;
  // Run in the child after its standard streams are set to the files stdin,
  // stdout and stderr of the case's directory, just before the exec; false
  // fails the set-up.
  std::function<bool()> prepare;
  // The background process's descriptors once it has opened the device, as
  // "fd target" joined by "|" (the case's files by name, pipes as "pipe");
  // "" when it never opens one.
  const char* descriptors;
  ending end;
  const char* status;  // of the background process, as describe_status gives it
  const char* standard_error;
  const char* syslog;  // a part of the one line expected, or "" for none
  const char* standard_output = kBanner;
};

void PrintTo(const startup_case& c, std::ostream* os) { *os << c.name; }

// The sanitizer build's runtime reads /proc for itself and warns on standard
// error when a case hides it; those lines are not the daemon's.
std::string without_sanitizer_notes(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("==", 0) != 0 || line.find("==WARNING: ") == std::string::npos)
      kept += line + "\n";
  return kept;
}

// The daemon's /dev: a null device, what the case puts at /dev/random, and
// log_socket as /dev/log.
bool private_dev(device dev, const std::string& log_socket, const std::string& stand_in) {
  if (!enter_private_mounts() || !empty_dev(log_socket)) return false;
  if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == -1) return false;
  switch (dev) {
    case device::kernel:
      return mknod("/dev/random", S_IFCHR | 0666, makedev(1, 8)) == 0;
    case device::regular_file:
    case device::fifo: {
      const int placeholder = open("/dev/random", O_WRONLY | O_CREAT, 0644);
      if (placeholder == -1) return false;
      close(placeholder);
      return bind_over(stand_in.c_str(), "/dev/random");
    }
    case device::missing:
      return true;
  }
  return false;
}

bool put_file_on(const std::string& path, int fd, int flags) {
  const int opened = open(path.c_str(), flags | O_CREAT, 0644);
  if (opened == -1 || dup2(opened, fd) == -1) return false;
  return close(opened) == 0;
}

bool close_streams(std::initializer_list<int> streams) {
  for (int fd : streams)
    if (close(fd) == -1) return false;
  return true;
}

// A file as descriptor 3 and a pipe's write end as 251, as a careless parent
// leaves them.
bool leak_descriptors() {
  const int file = open("/etc/hostname", O_RDONLY);
  int ends[2];
  if (file == -1 || dup2(file, 3) == -1 || pipe(ends) == -1 || dup2(ends[1], 251) == -1)
    return false;
  if (file != 3) close(file);
  close(ends[0]);
  close(ends[1]);
  return true;
}

// Standard output a pipe whose reader has gone.
bool stdout_to_a_broken_pipe() {
  int ends[2];
  if (pipe(ends) == -1 || dup2(ends[1], 1) == -1) return false;
  close(ends[0]);
  close(ends[1]);
  return true;
}

bool ignore_and_block_terminating_signals() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    if (signal(signal_number, SIG_IGN) == SIG_ERR) return false;
    sigaddset(&blocked, signal_number);
  }
  sigaddset(&blocked, SIGUSR1);
  return sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
}

bool without_close_range() { return fail_system_call(SYS_close_range, ENOSYS); }

// Nothing mounted at /proc either, as in an early initramfs: only the
// descriptor limit bounds the search.
bool without_close_range_or_proc() {
  return mount("tmpfs", "/proc", "tmpfs", 0, "mode=0555") == 0 && leak_descriptors() &&
         without_close_range();
}

class StartupEnvironment : public ::testing::TestWithParam<startup_case> {
 protected:
  static void SetUpTestSuite() { become_subreaper(); }

  void TearDown() override {
    end_children();
    if (fifo_reader_ != -1) close(fifo_reader_);
  }

  // Its descriptors once it has opened the device; "" if it ends first.
  std::string descriptors_with_the_device_open(pid_t pid) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int tries = 0; tries < 500; ++tries) {
      if (name_of(fd_dir + "3") == "/dev/random") return descriptors_of(fd_dir);
      const std::string state = status_field(pid, "State");
      if (state.empty() || state[0] == 'Z') break;
      usleep(20 * 1000);
    }
    return "";
  }

  std::string descriptors_of(const std::string& fd_dir) {
    std::map<int, std::string> targets;
    for (int fd = 0; fd < 1024; ++fd) {
      const std::string name = name_of(fd_dir + std::to_string(fd));
      if (!name.empty()) targets[fd] = name;
    }
    std::string joined;
    for (const auto& [fd, name] : targets) {
      if (!joined.empty()) joined += '|';
      joined += std::to_string(fd) + " " + name;
    }
    return joined;
  }

  // What the descriptor behind link (an entry of /proc/PID/fd) is, named as
  // the cases name it: a file of the case's directory by its name, what
  // stands at /dev/random (the kernel's device or the stand-in bound over
  // it) as "/dev/random", the null device, the root directory, a pipe as
  // "pipe"; "" for no descriptor. Told by what it is, which stat finds by
  // following the link: the path the link shows is the one from the
  // daemon's mount namespace, which in a chroot starts outside it.
  std::string name_of(const std::string& link) const {
    struct stat found {};
    if (stat(link.c_str(), &found) == -1) return "";
    if (S_ISCHR(found.st_mode)) {
      if (found.st_rdev == makedev(1, 8)) return "/dev/random";
      if (found.st_rdev == makedev(1, 3)) return "/dev/null";
    }
    const std::pair<std::string, std::string> known[] = {
        {dir_.file("stdin"), "stdin"},   {dir_.file("stdout"), "stdout"},
        {dir_.file("stderr"), "stderr"}, {dir_.file("device"), "/dev/random"},
        {"/", "/"}};
    for (const auto& [path, name] : known) {
      struct stat file {};
      if (stat(path.c_str(), &file) == 0 && file.st_dev == found.st_dev &&
          file.st_ino == found.st_ino)
        return name;
    }
    char target[4096];
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    const std::string shown(target, size > 0 ? size : 0);
    return shown.rfind("pipe:", 0) == 0 ? "pipe" : shown;
  }

  std::string status_field(pid_t pid, const std::string& field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(field + ":\t");
    if (at == std::string::npos) return "";
    const auto start = at + field.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
  }

  temp_dir dir_;
  int fifo_reader_ = -1;
};

TEST_P(StartupEnvironment, DaemonStartsCleanAndReports) {
  const std::string why_not = why_no_namespaces();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const startup_case& c = GetParam();
  const std::string log_socket = dir_.file("log");
  syslog_listener log(log_socket);

  const std::string stand_in = dir_.file("device");
  if (c.dev == device::regular_file) {
    const int file = open(stand_in.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, kDeviceFileContent, strlen(kDeviceFileContent)),
              static_cast<ssize_t>(strlen(kDeviceFileContent)));
    close(file);
  }
  if (c.dev == device::fifo) {
    ASSERT_EQ(mkfifo(stand_in.c_str(), 0644), 0);
    fifo_reader_ = open(stand_in.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(fifo_reader_, -1);
  }
  for (const char* name : {"stdin", "stdout", "stderr"}) close(open(dir_.file(name).c_str(), O_WRONLY | O_CREAT, 0644));

  const pid_t foreground =
      launch_program({dir_.file("stdout"), dir_.file("stderr")}, {QUORVEND_BINARY}, [&] {
        if (!put_file_on(dir_.file("stdin"), 0, O_RDONLY)) return 124;
        if (!private_dev(c.dev, log_socket, stand_in)) return 125;
        if (c.prepare && !c.prepare()) return 126;
        return 0;
      });
  EXPECT_EQ(describe_status(wait_for_exit(foreground, 30)), "exit status 0");
  const pid_t daemon = detached_child(foreground);
  ASSERT_GT(daemon, 0);

  if (*c.descriptors != '\0') {
    EXPECT_EQ(descriptors_with_the_device_open(daemon), c.descriptors);
    EXPECT_EQ(status_field(daemon, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(daemon, "SigBlk"), "0000000000000000");
  }
  switch (c.end) {
    case ending::sigterm: kill(daemon, SIGTERM); break;
    case ending::sigpipe: kill(daemon, SIGPIPE); break;
    case ending::reader_leaves:
      close(fifo_reader_);
      fifo_reader_ = -1;
      break;
    case ending::by_itself: break;
  }
  // A refused block comes after one block of real sleeps.
  EXPECT_EQ(describe_status(wait_for_exit(daemon, 240)), c.status);

  EXPECT_EQ(without_sanitizer_notes(read_file(dir_.file("stderr"))), c.standard_error);
  EXPECT_EQ(read_file(dir_.file("stdout")), c.standard_output);
  if (c.dev == device::regular_file) {
    EXPECT_EQ(read_file(stand_in), kDeviceFileContent);
  }
  const std::string line = log.receive(1);
  if (*c.syslog == '\0') {
    EXPECT_EQ(line, "");
  } else {
    EXPECT_EQ(line.substr(0, 4), "<11>") << line;
    EXPECT_NE(line.find(std::string(" quorvend: ") + c.syslog), std::string::npos) << line;
  }
}

const char kAllStreamsKept[] = "0 stdin|1 stdout|2 stderr|3 /dev/random";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupEnvironment,
    ::testing::Values(
        startup_case{"ordinary", device::kernel, nullptr, kAllStreamsKept, ending::sigterm,
                     "killed by SIGTERM", "", ""},
        // A closed stream is reopened on the null device, so the device is
        // descriptor 3 and no diagnostic or banner can reach it.
        startup_case{"stdin_closed", device::kernel, [] { return close_streams({0}); },
                     "0 /dev/null|1 stdout|2 stderr|3 /dev/random", ending::sigterm,
                     "killed by SIGTERM", "", ""},
        startup_case{"stdout_closed", device::kernel, [] { return close_streams({1}); },
                     "0 stdin|1 /dev/null|2 stderr|3 /dev/random", ending::sigterm,
                     "killed by SIGTERM", "", "", ""},
        // The refused block's line goes to the null device, not into the file.
        startup_case{"stderr_closed_device_a_file", device::regular_file,
                     [] { return close_streams({2}); },
                     "0 stdin|1 stdout|2 /dev/null|3 /dev/random", ending::by_itself, "exit status 0",
                     "", ""},
        // The fatal line goes to the null device and syslog, not into the
        // FIFO, whose lost reader would kill the daemon with SIGPIPE.
        startup_case{"stderr_closed_fifo_reader_leaves", device::fifo,
                     [] { return close_streams({2}); },
                     "0 stdin|1 stdout|2 /dev/null|3 /dev/random", ending::reader_leaves,
                     "exit status 1", "", "'select() bang': Input/output error"},
        // Without a null device the closed streams are filled all the same.
        startup_case{"stderr_closed_no_null_device_fifo_reader_leaves",
                     device::fifo, [] { return unlink("/dev/null") == 0 && close_streams({2}); },
                     "0 stdin|1 stdout|2 /|3 /dev/random", ending::reader_leaves, "exit status 1", "",
                     "'select() bang': Input/output error"},
        startup_case{"fds_leaked", device::kernel, leak_descriptors, kAllStreamsKept,
                     ending::sigterm, "killed by SIGTERM", "", ""},
        startup_case{"fds_leaked_no_close_range", device::kernel,
                     [] { return leak_descriptors() && without_close_range(); },
                     kAllStreamsKept, ending::sigterm, "killed by SIGTERM", "", ""},
        startup_case{"fds_leaked_no_close_range_no_proc", device::kernel,
                     without_close_range_or_proc, kAllStreamsKept, ending::sigterm,
                     "killed by SIGTERM", "", ""},
        // The manual page promises that SIGTERM ends the daemon.
        startup_case{"end_signals_ignored_and_blocked", device::kernel,
                     ignore_and_block_terminating_signals, kAllStreamsKept, ending::sigterm,
                     "killed by SIGTERM", "", ""},
        // The lost banner is no reason to stop; a SIGPIPE sent from outside
        // still ends the daemon.
        startup_case{"stdout_pipe_without_reader", device::kernel, stdout_to_a_broken_pipe,
                     "0 stdin|1 pipe|2 stderr|3 /dev/random", ending::sigpipe,
                     "killed by SIGPIPE", "", "", ""},
        // No later flush retries the banner and kills the daemon on its way
        // out: its fatal error ends it with status 1.
        startup_case{"stdout_pipe_without_reader_no_device", device::missing,
                     stdout_to_a_broken_pipe, "", ending::by_itself, "exit status 1",
                     "Failed to open /dev/random: 2\n"
                     "failed to open RANDOM device: errno=2 (if applicable) -> No such file "
                     "or directory\n",
                     "'failed to open RANDOM device': No such file or directory", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

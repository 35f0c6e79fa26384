// The real binary started from hostile environments: closed standard
// streams, leaked descriptors, ignored and blocked signals, standard streams
// whose reader has gone, a log that has stopped reading, tight limits, a PID
// namespace of its own. Each case runs the daemon in a private /dev of its
// own (null device, the kernel's random device or a stand-in, and a syslog
// socket read here), so that what reaches syslog is seen as well, and each
// must end the documented way within its bound.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

const char kDeviceFileContent[] = "a regular file where the device should be\n";
const char kLatencyFileContent[] = "a regular file where the latency device should be\n";

// A pipe filled until it takes no more.
constexpr int kFullPipe = -1;

// What the case's file "device" is, when it stands at /dev/random
// (random_stand_in::file).
enum class stand_in_file { none, regular_file, fifo, fifo_without_reader };

// What stands at /dev/cpu_dma_latency in the daemon's own /dev: nothing,
// or something that is not the kernel's device and must never be written:
// a FIFO that nobody reads, one whose buffer is full, a terminal whose
// output is stopped, a regular file.
enum class stand_in_latency { none, fifo_without_reader, full_fifo, stopped_terminal, regular_file };

// How the background process ends: the test sends it a signal, the test's
// reader of the FIFO device goes away, or it ends on its own. Or the test
// sends SIGPIPE to its thread alone (tgkill) while a tracer holds it just
// after a write of a diagnostic, when such a write has raised its own.
enum class ending { sigterm, sigpipe, reader_leaves, by_itself, sigpipe_to_the_thread_at_a_write };

struct startup_case {
  const char* name;
  // What stands at /dev/random in the daemon's own /dev, beside the null
  // device and the syslog socket read here.
  random_stand_in random;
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
  const char* syslog;  // the one line expected after "<11>quorvend: ", or "" for none
  const char* standard_output = kDaemonBanner;
  // The bound on the background process's life once the ending is set off.
  int seconds = 240;
  // The log daemon has stopped reading: /dev/log's queue is full.
  bool log_full = false;
  // Started by unshare --pid --fork: process 1 of a PID namespace of its own,
  // with unshare waiting for it in the foreground.
  bool namespace_init = false;
  stand_in_file file = stand_in_file::none;
  stand_in_latency latency = stand_in_latency::none;
  // Standard error a pipe of 16 pages whose reader, this test, is alive
  // but reads nothing, holding this many bytes (kFullPipe: as many as it
  // takes): a stuck log collector. standard_error is then what follows
  // them in the pipe.
  int stderr_pipe_holds = 0;
  // Started as a background job of its controlling terminal, as by
  // "quorvend &" from an interactive shell after "stty tostop": standard
  // output and standard error a pseudo-terminal this test owns, with tostop
  // set and output processing off, whose foreground process group is a
  // stand-in for the shell, waiting for the job. standard_output is then
  // what reaches the terminal.
  bool background_job = false;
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

// A standard stream a pipe whose reader has gone.
bool broken_pipe_on(int stream) {
  int ends[2];
  if (pipe(ends) == -1 || dup2(ends[1], stream) == -1) return false;
  close(ends[0]);
  close(ends[1]);
  return true;
}

// The daemon under systemd once the journal has gone: standard error a
// stream socket whose other end is closed, and SIGPIPE ignored, which is
// systemd's IgnoreSIGPIPE=yes.
bool stderr_to_a_closed_journal_stream() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == -1 || dup2(ends[0], 2) == -1) return false;
  close(ends[0]);
  close(ends[1]);
  return signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

bool limit(int resource, rlim_t value) {
  const rlimit both{value, value};
  return setrlimit(resource, &both) == 0;
}

// TZ names a FIFO that nobody writes: whatever opens the zone file waits.
bool zone_a_fifo() { return mkfifo("/dev/zone", 0644) == 0 && setenv("TZ", "/dev/zone", 1) == 0; }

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

bool without_close_range() { return fail_system_calls({SYS_close_range}, ENOSYS); }

// More leaked descriptors than the fallback's listing of /proc/self/fd
// takes in one go (256): 3 to 602, each the same file.
bool leak_600_descriptors() {
  const int file = open("/etc/hostname", O_RDONLY);
  if (file == -1) return false;
  for (int fd = 3; fd < 603; ++fd)
    if (fd != file && dup2(file, fd) == -1) return false;
  return true;
}

// Another misc device at /dev/cpu_dma_latency, in the daemon's own /dev:
// the FUSE device (10:229), which the request's write would reach.
bool another_misc_device_at_the_latency_path() {
  return mknod("/dev/cpu_dma_latency", S_IFCHR | 0600, makedev(10, 229)) == 0;
}

// sysfs at /sys, as on a running system, also in a chroot that has none.
// Where it is mounted there already, the mount fails with EBUSY.
bool sysfs_at_sys() {
  return (mkdir("/sys", 0555) == 0 || errno == EEXIST) &&
         (mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0 || errno == EBUSY);
}

// sysfs mounted, but its file with the latency device's number garbled: a
// file bound over it.
bool latency_device_number_garbled() {
  const char garbled[] = "misc 10:259\n";
  const int file = open("/dev/garbled-number", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const bool written = write(file, garbled, strlen(garbled)) == static_cast<ssize_t>(strlen(garbled));
  close(file);
  return written && sysfs_at_sys() &&
         bind_over("/dev/garbled-number", "/sys/class/misc/cpu_dma_latency/dev");
}

// No sysfs at /sys, as in an early initramfs (or a chroot without /sys).
bool without_sysfs() {
  return mount("tmpfs", "/sys", "tmpfs", 0, "mode=0555") == 0 || errno == ENOENT;
}

// Makes this process, which leads the session of its terminal (standard
// output), the shell of background_job, and the rest of the start its job:
// returns true in a child of a process group of its own, about to exec,
// while this process waits for that child and exits as a shell reports a
// job, with its exit status or 128 plus the signal that stopped or ended it.
bool become_background_job_of_terminal() {
  termios settings{};
  if (tcgetattr(STDOUT_FILENO, &settings) != 0) return false;
  settings.c_lflag |= TOSTOP;
  settings.c_oflag &= ~OPOST;
  if (tcsetattr(STDOUT_FILENO, TCSANOW, &settings) != 0 || dup2(STDOUT_FILENO, 2) == -1)
    return false;
  const pid_t job = fork();
  if (job == 0) return setpgid(0, 0) == 0;
  if (job == -1) return false;
  setpgid(job, job);
  int status = 0;
  if (waitpid(job, &status, WUNTRACED) != job) _exit(122);
  _exit(WIFEXITED(status)
            ? WEXITSTATUS(status)
            : 128 + (WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status)));
}

// Nothing mounted at /proc either, as in an early initramfs: only the
// descriptor limit bounds the search.
bool without_close_range_or_proc() {
  return mount("tmpfs", "/proc", "tmpfs", 0, "mode=0555") == 0 && leak_descriptors() &&
         without_close_range();
}

class StartupEnvironment : public real_daemon_test,
                           public ::testing::WithParamInterface<startup_case> {
 protected:
  void TearDown() override {
    real_daemon_test::TearDown();
    for (int fd : {fifo_reader_, held_[0], held_[1]})
      if (fd != -1) close(fd);
  }

  // Puts the case's stand-in at path: what the daemon finds at
  // /dev/cpu_dma_latency. Returns the path to bind there ("" for none).
  std::string make_latency_stand_in(stand_in_latency kind, const std::string& path) {
    switch (kind) {
      case stand_in_latency::none: return "";
      case stand_in_latency::regular_file: {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool written = write(file, kLatencyFileContent, strlen(kLatencyFileContent)) ==
                             static_cast<ssize_t>(strlen(kLatencyFileContent));
        close(file);
        return written ? path : "";
      }
      case stand_in_latency::fifo_without_reader: return mkfifo(path.c_str(), 0600) == 0 ? path : "";
      case stand_in_latency::full_fifo:
        if (mkfifo(path.c_str(), 0600) != 0) return "";
        held_[0] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        held_[1] = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return held_[1] != -1 && fill(held_[1]) ? path : "";
      case stand_in_latency::stopped_terminal:
        // The terminal's side a program writes to, with its output stopped
        // as by ^S.
        if (openpty(&held_[0], &held_[1], nullptr, nullptr, nullptr) != 0 ||
            tcflow(held_[1], TCOOFF) != 0)
          return "";
        return ttyname(held_[1]);
    }
    return "";
  }

  // Fills a pipe or FIFO through fd, without waiting, and gives the
  // descriptor back blocking, as whoever started the daemon would have it.
  bool fill(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return false;
    const std::string page(4096, 'x');
    for (ssize_t written; (written = write(fd, page.data(), page.size())) > 0;)
      filler_ += static_cast<size_t>(written);
    const bool full = errno == EAGAIN;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && full;
  }

  // Puts bytes into an empty pipe through fd, a page to a write, each in a
  // page of its own: the last page holds what is left over.
  bool fill(int fd, int bytes) {
    const std::string page(4096, 'x');
    for (int left = bytes; left > 0; left -= 4096) {
      const size_t size = left < 4096 ? static_cast<size_t>(left) : page.size();
      if (write(fd, page.data(), size) != static_cast<ssize_t>(size)) return false;
    }
    filler_ = static_cast<size_t>(bytes);
    return true;
  }

  // What the held pipe took after the filler.
  std::string pipe_after_filler() {
    fcntl(held_[0], F_SETFL, O_NONBLOCK);
    std::string all;
    char chunk[65536];
    for (ssize_t got; (got = read(held_[0], chunk, sizeof chunk)) > 0;)
      all.append(chunk, static_cast<size_t>(got));
    return all.size() >= filler_ ? all.substr(filler_) : "(less than the filler)";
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
  // "pipe", a socket as "socket"; "" for no descriptor. Told by what it is,
  // which stat finds by following the link: the path the link shows is the
  // one from the daemon's mount namespace, which in a chroot starts outside
  // it.
  std::string name_of(const std::string& link) const {
    struct stat found {};
    if (stat(link.c_str(), &found) == -1) return "";
    if (S_ISCHR(found.st_mode)) {
      if (found.st_rdev == makedev(1, 8)) return "/dev/random";
      if (found.st_rdev == makedev(1, 3)) return "/dev/null";
    }
    const char* terminal = terminal_ != -1 ? ptsname(terminal_) : nullptr;
    const std::pair<std::string, std::string> known[] = {
        {dir_.file("stdin"), "stdin"},   {dir_.file("stdout"), "stdout"},
        {dir_.file("stderr"), "stderr"}, {dir_.file("device"), "/dev/random"},
        {"/", "/"},                      {terminal ? terminal : "", "terminal"}};
    for (const auto& [path, name] : known) {
      struct stat file {};
      if (stat(path.c_str(), &file) == 0 && file.st_dev == found.st_dev &&
          file.st_ino == found.st_ino)
        return name;
    }
    char target[4096];
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    const std::string shown(target, size > 0 ? size : 0);
    for (const char* kind : {"pipe", "socket"})
      if (shown.rfind(std::string(kind) + ":", 0) == 0) return kind;
    return shown;
  }

  // unshare's child, the namespace's process 1, or -1 when there is none
  // within two seconds.
  pid_t child_of(pid_t parent) {
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    for (int tries = 0; tries < 100; ++tries) {
      std::istringstream list(read_file(children));
      pid_t pid;
      if (list >> pid) return pid;
      usleep(20 * 1000);
    }
    return -1;
  }

  std::string status_field(pid_t pid, const std::string& field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(field + ":\t");
    if (at == std::string::npos) return "";
    const auto start = at + field.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
  }

  // The signals the daemon works with blocked. Around each write to a
  // standard stream it holds SIGPIPE, SIGTTOU and SIGXFSZ for a moment (see
  // diagnostics.h); a look that falls into one, as on a loaded machine,
  // looks again, for up to two seconds.
  std::string blocked_signals(pid_t pid) {
    const std::string held_for_a_write = "0000000001201000";
    std::string blocked = status_field(pid, "SigBlk");
    for (int tries = 0; blocked == held_for_a_write && tries < 200; ++tries) {
      usleep(10 * 1000);
      blocked = status_field(pid, "SigBlk");
    }
    return blocked;
  }

  // What has reached the terminal: read until nothing more comes for
  // 200 ms, or its last writer has closed it.
  std::string terminal_output() {
    std::string seen;
    char chunk[4096];
    pollfd terminal = {terminal_, POLLIN, 0};
    for (ssize_t size; poll(&terminal, 1, 200) == 1 &&
                       (size = read(terminal_, chunk, sizeof chunk)) > 0;)
      seen.append(chunk, static_cast<size_t>(size));
    return seen;
  }

  int fifo_reader_ = -1;
  // The bytes that fill put into a pipe.
  size_t filler_ = 0;
  // The latency stand-in's or standard error's ends that this test holds.
  int held_[2] = {-1, -1};
};

TEST_P(StartupEnvironment, DaemonStartsCleanAndReports) {
  const std::string why_not = why_no_namespaces();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const startup_case& c = GetParam();
  const std::string log_socket = dir_.file("log");
  syslog_listener log(log_socket);
  if (c.log_full) {
    ASSERT_TRUE(log.fill());
  }

  const std::string stand_in = dir_.file("device");
  if (c.file == stand_in_file::regular_file) {
    const int file = open(stand_in.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, kDeviceFileContent, strlen(kDeviceFileContent)),
              static_cast<ssize_t>(strlen(kDeviceFileContent)));
    close(file);
  }
  if (c.file == stand_in_file::fifo || c.file == stand_in_file::fifo_without_reader) {
    ASSERT_EQ(mkfifo(stand_in.c_str(), 0644), 0);
  }
  if (c.file == stand_in_file::fifo) {
    fifo_reader_ = open(stand_in.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(fifo_reader_, -1);
  }
  for (const char* name : {"stdin", "stdout", "stderr"}) close(open(dir_.file(name).c_str(), O_WRONLY | O_CREAT, 0644));
  const std::string latency = make_latency_stand_in(c.latency, dir_.file("latency"));
  ASSERT_EQ(latency.empty(), c.latency == stand_in_latency::none);
  if (c.stderr_pipe_holds != 0) {
    ASSERT_EQ(pipe(held_), 0);
    ASSERT_EQ(fcntl(held_[1], F_SETPIPE_SZ, 16 * 4096), 16 * 4096);
    ASSERT_TRUE(c.stderr_pipe_holds == kFullPipe ? fill(held_[1])
                                                 : fill(held_[1], c.stderr_pipe_holds));
  }
  // The tracer holds every write 3 s after it is made.
  const bool traced = c.end == ending::sigpipe_to_the_thread_at_a_write;
  std::vector<std::string> wrapper;
  if (c.namespace_init) wrapper = {"unshare", "--pid", "--fork"};
  if (traced)
    wrapper = tracer({"-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=write,writev", "-e",
                      "inject=write,writev:delay_exit=3000000"});

  const int started = start(
      {.devices = {.random = c.random, .own_dev = true, .log_socket = log_socket, .file = stand_in,
                   .latency_file = latency},
       .wrapper = wrapper,
       .prepare = [&] {
         if (!put_file_on(dir_.file("stdin"), 0, O_RDONLY)) return 124;
         if (c.background_job && !become_background_job_of_terminal()) return 123;
         if (c.stderr_pipe_holds != 0 && dup2(held_[1], 2) == -1) return 125;
         if (c.prepare && !c.prepare()) return 126;
         return 0;
       }},
      c.background_job);
  // The process whose end is watched, and the daemon's own process in it:
  // in a background job, the shell's child is unshare.
  pid_t watched = foreground_;
  pid_t daemon = c.namespace_init
                     ? child_of(c.background_job ? child_of(foreground_) : foreground_)
                     : -1;
  if (!c.namespace_init) {
    EXPECT_EQ(describe_status(started), "exit status 0");
    // Under the tracer the foreground is held at its banner first.
    for (int tries = 0; tries < (traced ? 5 : 1) && daemon <= 0; ++tries) daemon = background();
    watched = daemon;
  }
  ASSERT_GT(daemon, 0);

  if (*c.descriptors != '\0') {
    EXPECT_EQ(descriptors_with_the_device_open(daemon), c.descriptors);
    EXPECT_EQ(status_field(daemon, "SigIgn"), "0000000000000000");
    EXPECT_EQ(blocked_signals(daemon), "0000000000000000");
  }
  switch (c.end) {
    case ending::sigterm: kill(daemon, SIGTERM); break;
    case ending::sigpipe: kill(daemon, SIGPIPE); break;
    case ending::reader_leaves:
      close(fifo_reader_);
      fifo_reader_ = -1;
      break;
    case ending::by_itself: break;
    case ending::sigpipe_to_the_thread_at_a_write:
      // Held after its first write, if it makes one, within 2 s: its block
      // takes longer than that.
      for (int tries = 0; tries < 100 && status_field(daemon, "State").rfind("t", 0) != 0; ++tries)
        usleep(20 * 1000);
      syscall(SYS_tgkill, daemon, daemon, SIGPIPE);
      break;
  }
  // A refused block comes after one block of real sleeps.
  EXPECT_EQ(describe_status(wait_for_exit(watched, c.seconds)), c.status);

  // A block of real sleeps on a busy machine can draw a bit test's line.
  const std::string standard_error =
      c.stderr_pipe_holds != 0 ? pipe_after_filler() : read_file(dir_.file("stderr"));
  EXPECT_EQ(without_bit_test_lines(without_sanitizer_notes(standard_error)), c.standard_error);
  // A background job's terminal carries its standard error as well.
  EXPECT_EQ(c.background_job ? without_bit_test_lines(terminal_output())
                             : read_file(dir_.file("stdout")),
            c.standard_output);
  if (c.file == stand_in_file::regular_file) {
    EXPECT_EQ(read_file(stand_in), kDeviceFileContent);
  }
  if (c.latency == stand_in_latency::regular_file) {
    EXPECT_EQ(read_file(latency), kLatencyFileContent);
  }
  // LOG_ERR of LOG_USER, the program's name, and no time stamp: the log
  // daemon stamps the line when it arrives.
  const std::string line = log.receive(1);
  EXPECT_EQ(line, *c.syslog == '\0' ? "" : std::string("<11>quorvend: ") + c.syslog);
}

const char kAllStreamsKept[] = "0 stdin|1 stdout|2 stderr|3 /dev/random";
const char kStreamsOnTheTerminal[] = "0 stdin|1 terminal|2 terminal|3 /dev/random";
const char kBannerAndPidNamespaceLines[] =
    "quorvend v0.3, feeds the kernel's entropy pool from timer jitter\n\n"
    "Failed to open /dev/cpu_dma_latency: 2\n"
    "ioctl(RNDADDENTROPY) failed: 25\n";
const char kMissingDeviceLines[] =
    "Failed to open /dev/random: 2\n"
    "failed to open RANDOM device: errno=2 (if applicable) -> No such file or directory\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupEnvironment,
    ::testing::Values(
        startup_case{"ordinary", random_stand_in::kernel, nullptr, kAllStreamsKept, ending::sigterm,
                     "killed by SIGTERM", "", ""},
        // A closed stream is reopened on the null device, so the device is
        // descriptor 3 and no diagnostic or banner can reach it.
        startup_case{"stdin_closed", random_stand_in::kernel, [] { return close_streams({0}); },
                     "0 /dev/null|1 stdout|2 stderr|3 /dev/random", ending::sigterm,
                     "killed by SIGTERM", "", ""},
        startup_case{"stdout_closed", random_stand_in::kernel, [] { return close_streams({1}); },
                     "0 stdin|1 /dev/null|2 stderr|3 /dev/random", ending::sigterm,
                     "killed by SIGTERM", "", "", ""},
        // The refused block's line goes to the null device, not into the file.
        startup_case{.name = "stderr_closed_device_a_file", .random = random_stand_in::file,
                     .prepare = [] { return close_streams({2}); },
                     .descriptors = "0 stdin|1 stdout|2 /dev/null|3 /dev/random",
                     .end = ending::by_itself, .status = "exit status 0", .standard_error = "",
                     .syslog = "", .file = stand_in_file::regular_file},
        // The fatal line goes to the null device and syslog, not into the
        // FIFO, whose lost reader would kill the daemon with SIGPIPE.
        startup_case{.name = "stderr_closed_fifo_reader_leaves", .random = random_stand_in::file,
                     .prepare = [] { return close_streams({2}); },
                     .descriptors = "0 stdin|1 stdout|2 /dev/null|3 /dev/random",
                     .end = ending::reader_leaves, .status = "exit status 1",
                     .standard_error = "", .syslog = "'select() bang': Input/output error",
                     .file = stand_in_file::fifo},
        // Without a null device the closed streams are filled all the same.
        startup_case{.name = "stderr_closed_no_null_device_fifo_reader_leaves",
                     .random = random_stand_in::file,
                     .prepare = [] { return unlink("/dev/null") == 0 && close_streams({2}); },
                     .descriptors = "0 stdin|1 stdout|2 /|3 /dev/random",
                     .end = ending::reader_leaves, .status = "exit status 1",
                     .standard_error = "", .syslog = "'select() bang': Input/output error",
                     .file = stand_in_file::fifo},
        startup_case{"fds_leaked", random_stand_in::kernel, leak_descriptors, kAllStreamsKept,
                     ending::sigterm, "killed by SIGTERM", "", ""},
        startup_case{"fds_leaked_no_close_range", random_stand_in::kernel,
                     [] { return leak_descriptors() && without_close_range(); },
                     kAllStreamsKept, ending::sigterm, "killed by SIGTERM", "", ""},
        startup_case{"fds_600_leaked_no_close_range", random_stand_in::kernel,
                     [] { return leak_600_descriptors() && without_close_range(); },
                     kAllStreamsKept, ending::sigterm, "killed by SIGTERM", "", ""},
        startup_case{"fds_leaked_no_close_range_no_proc", random_stand_in::kernel,
                     without_close_range_or_proc, kAllStreamsKept, ending::sigterm,
                     "killed by SIGTERM", "", ""},
        // The manual page promises that SIGTERM ends the daemon.
        startup_case{"end_signals_ignored_and_blocked", random_stand_in::kernel,
                     ignore_and_block_terminating_signals, kAllStreamsKept, ending::sigterm,
                     "killed by SIGTERM", "", ""},
        // The lost banner is no reason to stop; a SIGPIPE sent from outside
        // still ends the daemon.
        startup_case{"stdout_pipe_without_reader", random_stand_in::kernel, [] { return broken_pipe_on(1); },
                     "0 stdin|1 pipe|2 stderr|3 /dev/random", ending::sigpipe,
                     "killed by SIGPIPE", "", "", ""},
        // No later flush retries the banner and kills the daemon on its way
        // out: its fatal error ends it with status 1.
        startup_case{"stdout_pipe_without_reader_no_device", random_stand_in::missing,
                     [] { return broken_pipe_on(1); }, "", ending::by_itself, "exit status 1",
                     "Failed to open /dev/random: 2\n"
                     "failed to open RANDOM device: errno=2 (if applicable) -> No such file "
                     "or directory\n",
                     "'failed to open RANDOM device': No such file or directory", ""},
        // A lost diagnostic is lost: the refused block ends the daemon in
        // order, not SIGPIPE at its line.
        startup_case{.name = "stderr_closed_journal_stream_device_a_file",
                     .random = random_stand_in::file,
                     .prepare = stderr_to_a_closed_journal_stream,
                     .descriptors = "0 stdin|1 stdout|2 socket|3 /dev/random",
                     .end = ending::by_itself, .status = "exit status 0", .standard_error = "",
                     .syslog = "", .file = stand_in_file::regular_file},
        startup_case{.name = "stderr_pipe_without_reader_no_device",
                     .random = random_stand_in::missing,
                     .prepare = [] { return broken_pipe_on(2); },
                     .descriptors = "", .end = ending::by_itself, .status = "exit status 1",
                     .standard_error = "",
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 10},
        startup_case{.name = "fds_leaked_close_range_refused",
                     .random = random_stand_in::kernel,
                     .prepare = [] { return leak_descriptors() && fail_system_calls({SYS_close_range}, EPERM); },
                     .descriptors = kAllStreamsKept, .end = ending::sigterm,
                     .status = "killed by SIGTERM", .standard_error = "", .syslog = ""},
        // The stderr line and the status are promised; the log's line is
        // dropped when the log cannot take it.
        // The daemon's name as identity, no time stamp (the log adds it).
        startup_case{.name = "device_missing",
                     .random = random_stand_in::missing, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1",
                     .standard_error = kMissingDeviceLines,
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 30},
        startup_case{.name = "log_queue_full_device_missing",
                     .random = random_stand_in::missing, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1",
                     .standard_error = kMissingDeviceLines, .syslog = "", .seconds = 10,
                     .log_full = true},
        startup_case{.name = "zone_a_fifo_device_missing",
                     .random = random_stand_in::missing, .prepare = zone_a_fifo, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1",
                     .standard_error = kMissingDeviceLines,
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 10},
        // An open that would wait for a reader fails at once, with ENXIO.
        startup_case{.name = "device_a_fifo_without_reader",
                     .random = random_stand_in::file, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1",
                     .standard_error =
                         "Failed to open /dev/random: 6\n"
                         "failed to open RANDOM device: errno=6 (if applicable) -> No such "
                         "device or address\n",
                     .syslog = "'failed to open RANDOM device': No such device or address",
                     .seconds = 10, .file = stand_in_file::fifo_without_reader},
        // Detached, the daemon would die with the namespace when the
        // foreground exits; it collects a block in the foreground instead.
        // As process 1 it gets only signals it handles: SIGTERM sent from
        // here, outside the namespace, changes nothing.
        startup_case{.name = "pid_namespace_init_device_a_file",
                     .random = random_stand_in::file, .prepare = nullptr,
                     .descriptors = kAllStreamsKept, .end = ending::sigterm,
                     .status = "exit status 0",
                     // The case's /dev has no latency device: the block is
                     // collected without the request.
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 2\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .namespace_init = true, .file = stand_in_file::regular_file},
        // What stands at /dev/cpu_dma_latency is not the kernel's device:
        // one line says the request cannot be made, nothing is written
        // there, and a block is collected all the same (and refused, the
        // random device being a file). A FIFO without a reader fails the
        // open at once (ENXIO); anything else that opens is not the device
        // (ENODEV).
        startup_case{.name = "latency_device_a_fifo_without_reader",
                     .random = random_stand_in::file, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 6\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file,
                     .latency = stand_in_latency::fifo_without_reader},
        startup_case{.name = "latency_device_a_full_fifo",
                     .random = random_stand_in::file, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 19\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file,
                     .latency = stand_in_latency::full_fifo},
        startup_case{.name = "latency_device_a_stopped_terminal",
                     .random = random_stand_in::file, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 19\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file,
                     .latency = stand_in_latency::stopped_terminal},
        startup_case{.name = "latency_device_a_regular_file",
                     .random = random_stand_in::file, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 19\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file,
                     .latency = stand_in_latency::regular_file},
        // Another misc device there is not the kernel's either, also when
        // sysfs, which is mounted, cannot say which one is: nothing is
        // written to it. Only where sysfs is not mounted is any misc device
        // taken for it, and written (the FUSE device refuses the write).
        startup_case{.name = "latency_device_another_misc_device_its_number_garbled",
                     .random = random_stand_in::file,
                     .prepare =
                         [] {
                           return another_misc_device_at_the_latency_path() &&
                                  latency_device_number_garbled();
                         },
                     .descriptors = "", .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 19\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file},
        startup_case{.name = "latency_device_another_misc_device_without_sysfs",
                     .random = random_stand_in::file,
                     .prepare = [] { return another_misc_device_at_the_latency_path() && without_sysfs(); },
                     .descriptors = "", .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "write(/dev/cpu_dma_latency) failed: 1\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file},
        // Standard error full and never read: each line waits at most
        // 100 ms and is lost. The fatal error still ends the daemon at
        // once, and reaches syslog...
        startup_case{.name = "stderr_full_pipe_device_missing",
                     .random = random_stand_in::missing, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1", .standard_error = "",
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 2, .stderr_pipe_holds = kFullPipe},
        // A pipe takes a line at once when its last page has room for it,
        // though poll reports it writable only with a whole page free: with
        // every page in use and the last all but empty, and with one page
        // free, which the first line takes, both lines reach it.
        startup_case{.name = "stderr_pipe_all_pages_in_use_the_last_with_room_device_missing",
                     .random = random_stand_in::missing, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1",
                     .standard_error = kMissingDeviceLines,
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 2, .stderr_pipe_holds = 15 * 4096 + 1},
        startup_case{.name = "stderr_pipe_one_page_free_device_missing",
                     .random = random_stand_in::missing, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 1",
                     .standard_error = kMissingDeviceLines,
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 2, .stderr_pipe_holds = 15 * 4096},
        // ...and collection never waits on a diagnostic: the latency line
        // is lost, the block collected and refused, its line lost too.
        startup_case{.name = "stderr_full_pipe_device_a_file",
                     .random = random_stand_in::file, .prepare = nullptr, .descriptors = "",
                     .end = ending::by_itself, .status = "exit status 0", .standard_error = "",
                     .syslog = "", .file = stand_in_file::regular_file,
                     .stderr_pipe_holds = kFullPipe},
        // A SIGPIPE sent to the daemon's thread alone ends it as one sent
        // to the process does, also while a lost diagnostic (standard error
        // a pipe without a reader) is being written: no write is made to a
        // pipe that has no reader, so none raises a SIGPIPE of its own that
        // the one from outside could merge with.
        startup_case{.name = "stderr_pipe_without_reader_sigpipe_to_the_thread",
                     .random = random_stand_in::file,
                     .prepare = [] { return broken_pipe_on(2); }, .descriptors = "",
                     .end = ending::sigpipe_to_the_thread_at_a_write,
                     .status = "killed by SIGPIPE", .standard_error = "", .syslog = "",
                     .seconds = 30, .file = stand_in_file::regular_file},
        // A background job of a terminal with tostop set is sent SIGTTOU at
        // its first line there, which would stop it before it detaches,
        // also when its parent ignored the signal (ignored signals are set
        // back to their default): held, the banner reaches the terminal.
        startup_case{.name = "background_job_of_a_terminal_with_tostop",
                     .random = random_stand_in::kernel, .prepare = nullptr,
                     .descriptors = kStreamsOnTheTerminal, .end = ending::sigterm,
                     .status = "killed by SIGTERM", .standard_error = "", .syslog = "",
                     .background_job = true},
        startup_case{.name = "background_job_of_a_terminal_with_tostop_sigttou_ignored",
                     .random = random_stand_in::kernel,
                     .prepare = [] { return signal(SIGTTOU, SIG_IGN) != SIG_ERR; },
                     .descriptors = kStreamsOnTheTerminal, .end = ending::sigterm,
                     .status = "killed by SIGTERM", .standard_error = "", .syslog = "",
                     .background_job = true},
        // As process 1 of a PID namespace the signal is dropped and the
        // kernel would restart the write for ever: every line reaches the
        // terminal, and the block is collected.
        startup_case{.name = "pid_namespace_init_background_job_of_a_terminal_with_tostop",
                     .random = random_stand_in::file, .prepare = nullptr,
                     .descriptors = kStreamsOnTheTerminal, .end = ending::sigterm,
                     .status = "exit status 0", .standard_error = "", .syslog = "",
                     .standard_output = kBannerAndPidNamespaceLines, .namespace_init = true,
                     .file = stand_in_file::regular_file, .background_job = true},
        // SIGXFSZ at the banner is held as SIGPIPE is; the banner is lost.
        startup_case{.name = "file_size_limit_zero",
                     .random = random_stand_in::kernel,
                     .prepare = [] { return limit(RLIMIT_FSIZE, 0); },
                     .descriptors = kAllStreamsKept, .end = ending::sigterm,
                     .status = "killed by SIGTERM", .standard_error = "", .syslog = "",
                     .standard_output = ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Tight limits. The sanitizers' runtime and instrumented frames need far
// more stack, and their checks descriptors of their own (a pipe, to probe
// memory), so the sanitizer build leaves these out.
#ifndef __SANITIZE_ADDRESS__
// 12 KiB of stack in all, fixed in place: without the random start below
// the top, which takes up to 8 KiB more of the limit, and without an
// environment, which lies on the stack too.
bool small_stack() {
  return clearenv() == 0 && personality(ADDR_NO_RANDOMIZE) != -1 && limit(RLIMIT_STACK, 12 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StartupEnvironment,
    ::testing::Values(
        startup_case{.name = "stack_limit_12_kib_device_missing", .random = random_stand_in::missing,
                     .prepare = small_stack, .descriptors = "", .end = ending::by_itself,
                     .status = "exit status 1", .standard_error = kMissingDeviceLines,
                     .syslog = "'failed to open RANDOM device': No such file or directory",
                     .seconds = 10},
        // The device takes the last descriptor: none is left for the log.
        // Descriptor 3 is free at the exec, as the dynamic loader needs it.
        startup_case{.name = "fd_limit_4_fifo_reader_leaves",
                     .random = random_stand_in::file,
                     .prepare =
                         [] {
                           return syscall(SYS_close_range, 3U, ~0U, 0U) == 0 &&
                                  limit(RLIMIT_NOFILE, 4);
                         },
                     .descriptors = kAllStreamsKept, .end = ending::reader_leaves,
                     .status = "exit status 1",
                     // No descriptor is left for the latency request, which
                     // only slows the sleeps: collection goes on.
                     .standard_error =
                         "Failed to open /dev/cpu_dma_latency: 24\n"
                         "select() bang: errno=5 (if applicable) -> Input/output error\n",
                     .syslog = "", .seconds = 10, .file = stand_in_file::fifo},
        // The latency device's number cannot be read from sysfs: no
        // descriptor is left for its file. The misc device there is then
        // not taken for the kernel's.
        startup_case{.name = "fd_limit_5_latency_device_another_misc_device",
                     .random = random_stand_in::file,
                     .prepare =
                         [] {
                           return another_misc_device_at_the_latency_path() &&
                                  sysfs_at_sys() &&
                                  syscall(SYS_close_range, 3U, ~0U, 0U) == 0 &&
                                  limit(RLIMIT_NOFILE, 5);
                         },
                     .descriptors = "", .end = ending::by_itself, .status = "exit status 0",
                     .standard_error = "Failed to open /dev/cpu_dma_latency: 19\n"
                                       "ioctl(RNDADDENTROPY) failed: 25\n",
                     .syslog = "", .file = stand_in_file::regular_file}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace

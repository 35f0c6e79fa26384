#include "launch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

// In the child: makes target a file opened from path, unless path is "".
bool redirect_to(const std::string& path, int target) {
  if (path.empty()) return true;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd == -1) return false;
  if (fd == target) return true;
  const bool moved = dup2(fd, target) != -1;
  close(fd);
  return moved;
}

}  // namespace

pid_t start_child(const redirection& redirect, const std::function<int()>& body,
                  int* terminal) {
  // Whatever stdio still buffers would otherwise be written twice, once by
  // each process.
  fflush(nullptr);
  const pid_t child = terminal ? forkpty(terminal, nullptr, nullptr, nullptr) : fork();
  if (child != 0) return child;
  if (!redirect_to(redirect.standard_output, STDOUT_FILENO) ||
      !redirect_to(redirect.standard_error, STDERR_FILENO))
    _exit(125);
  _exit(body());
}

void exec_program(std::vector<std::string> argv, int program) {
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  if (program != -1)
    fexecve(program, pointers.data(), environ);
  else
    execvp(pointers[0], pointers.data());
  _exit(127);
}

pid_t launch_program(const redirection& redirect, std::vector<std::string> argv,
                     const std::function<int()>& prepare, int* terminal) {
  return start_child(
      redirect,
      [&]() -> int {
        if (prepare) {
          const int refused = prepare();
          if (refused != 0) return refused;
        }
        exec_program(std::move(argv));
      },
      terminal);
}

int wait_for_exit(pid_t pid, int timeout_seconds, rusage* usage) {
  // Only a child can be waited for; any other process is left alone.
  siginfo_t not_yet{};
  if (waitid(P_PID, static_cast<id_t>(pid), &not_yet, WEXITED | WNOHANG | WNOWAIT) == -1)
    return -1;
  // A process descriptor turns readable when the process ends, so the wait
  // sleeps until then instead of waking to look: a benchmark's parent does
  // not disturb the child it measures. Through syscall(): the C library's
  // declaration of pidfd_open lacks C linkage in C++ (glibc 2.36).
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process == -1) return -1;
  pollfd ended = {process, POLLIN, 0};
  int ready;
  do {
    ready = poll(&ended, 1, timeout_seconds * 1000);
  } while (ready == -1 && errno == EINTR);
  close(process);
  if (ready != 1) kill(pid, SIGKILL);
  int status = 0;
  if (wait4(pid, &status, 0, usage) != pid) return -1;
  return ready == 1 ? status : -1;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string describe_status(int status) {
  if (status == -1) return "not ended within its bound";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "killed by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "not ended";
}

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> child_processes() {
  std::vector<pid_t> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::istringstream list(
        read_file(std::string("/proc/self/task/") + task->d_name + "/children"));
    pid_t pid;
    while (list >> pid) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

pid_t detached_child(pid_t foreground) {
  for (int tries = 0; tries < 100; ++tries) {
    for (pid_t pid : child_processes())
      if (pid != foreground) return pid;
    usleep(20 * 1000);
  }
  return -1;
}

void end_children() {
  for (pid_t pid : child_processes()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool enter_private_mounts() {
  if (unshare(CLONE_NEWNS) == -1) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bind_over(const char* source, const char* target) {
  return mount(source, target, nullptr, MS_BIND, nullptr) == 0;
}

namespace {

// The namespace's process 1: forks the program's own process, in which it
// returns; in process 1 itself it reaps whatever is orphaned to it until
// the program's process ends, then reports that process's status and exits,
// which ends every process left in the namespace.
void be_namespace_init(int report) {
  // Ends with the process that waits outside, even when that one is killed.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1) _exit(0);
  pollfd outside = {report, 0, 0};
  if (poll(&outside, 1, 0) == 1 && (outside.revents & POLLERR)) _exit(0);  // already gone
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
    _exit(0);  // no report: the program runs uncontained
  const pid_t program = fork();
  if (program == -1) _exit(0);
  if (program == 0) {
    close(report);
    return;
  }
  const char ready = 1;
  if (write(report, &ready, 1) != 1) _exit(0);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended == program || (ended == -1 && errno == ECHILD)) {
      if (ended == program && write(report, &status, sizeof status) != sizeof status) _exit(1);
      _exit(0);
    }
  }
}

}  // namespace

bool contained_in_own_pid_namespace() {
  static const bool contained = [] {
    int report[2];
    if (pipe2(report, O_CLOEXEC) == -1) return false;
    // clone with fork's semantics, the child in new PID and mount
    // namespaces; this process stays in its own.
    const long init = syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
    if (init == -1) {
      close(report[0]);
      close(report[1]);
      return false;
    }
    if (init == 0) {
      close(report[0]);
      be_namespace_init(report[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      return true;  // the program's own process, in the namespace
    }
    close(report[1]);
    char ready = 0;
    if (read(report[0], &ready, 1) != 1) {
      waitpid(static_cast<pid_t>(init), nullptr, 0);
      close(report[0]);
      return false;
    }
    int status = 0;
    ssize_t got;
    do {
      got = read(report[0], &status, sizeof status);
    } while (got == -1 && errno == EINTR);
    while (waitpid(static_cast<pid_t>(init), nullptr, 0) == -1 && errno == EINTR) {
    }
    if (got == sizeof status && WIFSIGNALED(status)) {
      signal(WTERMSIG(status), SIG_DFL);
      raise(WTERMSIG(status));
    }
    _exit(got == sizeof status && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }();
  return contained;
}

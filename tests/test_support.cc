#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstddef>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

temp_dir::temp_dir() {
  char pattern[] = "/tmp/quorvend-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string why_no_namespaces() {
  if (geteuid() != 0) return "needs root to mount over /dev in a private namespace";
  const pid_t child = fork();
  if (child == 0) _exit(enter_private_mounts() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "cannot create a private mount namespace (unshare -m) here";
  return "";
}

bool enter_private_mounts() {
  if (unshare(CLONE_NEWNS) == -1) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bind_over(const char* source, const char* target) {
  return mount(source, target, nullptr, MS_BIND, nullptr) == 0;
}

bool empty_dev(const std::string& log_socket) {
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == -1) return false;
  if (log_socket.empty()) return true;
  const int placeholder = open("/dev/log", O_WRONLY | O_CREAT, 0644);
  if (placeholder == -1) return false;
  close(placeholder);
  return bind_over(log_socket.c_str(), "/dev/log");
}

namespace {

template <size_t N>
bool install_seccomp_filter(sock_filter (&code)[N]) {
  sock_fprog program = {static_cast<unsigned short>(N), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

bool refuse_timer_slack_requests() {
  // The option is the first argument; on this little-endian machine its low
  // 32 bits come first in the record.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_TIMERSLACK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  return install_seccomp_filter(code);
}

bool refuse_process_creation() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  return install_seccomp_filter(code);
}

bool fail_system_call(long number, int error) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
  };
  return install_seccomp_filter(code);
}

void exec_program(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  execvp(pointers[0], pointers.data());
  _exit(127);
}

child_result run_in_child(const std::function<int()>& body) {
  temp_dir dir;
  const std::string err_path = dir.file("stderr");
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err == -1 || dup2(err, 2) == -1) _exit(126);
    close(err);
    _exit(body());
  }
  const int status = wait_for_exit(child, 120);
  return {status, read_file(err_path)};
}

int wait_for_exit(pid_t pid, int timeout_seconds) {
  for (int waited_ms = 0; waited_ms < timeout_seconds * 1000; waited_ms += 20) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done == -1 && errno != EINTR) return -1;
    usleep(20 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::istringstream list(read_file(std::string("/proc/self/task/") + task->d_name + "/children"));
    pid_t pid;
    while (list >> pid) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

syslog_listener::syslog_listener(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    close(fd_);
    fd_ = -1;
  }
}

syslog_listener::~syslog_listener() {
  if (fd_ != -1) close(fd_);
}

std::string syslog_listener::receive(int timeout_seconds) {
  if (fd_ == -1) return "";
  timeval limit{timeout_seconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char datagram[8192];
  const ssize_t size = recv(fd_, datagram, sizeof datagram, 0);
  return size > 0 ? std::string(datagram, size) : "";
}

/*
 * Lets tests run code under conditions they could not impose on their own process: an emptied
 * /dev, system calls that fail on demand, captured standard error and a datagram socket to receive
 * log messages. The mounts and seccomp filters act on the process that asks for them, and a filter
 * cannot be removed again, so both belong in a child. run_in_child gives such a child and hands
 * back its exit status and standard error.
 */
#include "test_support.h"

#include <asm/unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

temp_dir::temp_dir() {
  char pattern[] = "/tmp/quorvend-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  // mkdtemp fills in the pattern and returns it, or null on failure; the empty path then tells the
  // destructor that there is nothing to remove.
  path_ = made ? made : "";
}

temp_dir::~temp_dir() {
  // With an error_code, remove_all reports file system errors there instead of throwing out of a
  // destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string why_no_namespaces() {
  if (geteuid() != 0) return "needs root to mount over /dev in a private namespace";
  // The attempt is made in a child so that this process keeps its own mounts.
  const pid_t child = start_child({}, [] { return enter_private_mounts() ? 0 : 1; });
  if (exit_code(wait_for_exit(child, 30)) != 0)
    return "cannot create a private mount namespace (unshare -m) here";
  return "";
}

bool empty_dev(const std::string& log_socket) {
  // The tmpfs hides all of the existing /dev, so the caller must already be in a private mount
  // namespace.
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == -1) return false;
  if (log_socket.empty()) return true;
  // A bind mount needs an existing target, so an empty file is made first.
  const int placeholder = open("/dev/log", O_WRONLY | O_CREAT, 0644);
  if (placeholder == -1) return false;
  close(placeholder);
  return bind_over(log_socket.c_str(), "/dev/log");
}

namespace {

// Without CAP_SYS_ADMIN the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, hence the
// order.
bool install_seccomp_filter(std::vector<sock_filter> code) {
  sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The low 32 bits of the first argument, which is all that a filter's word
// loads see of it: they come first in the record on a little-endian
// machine, second on a big-endian one.
constexpr unsigned kFirstArgumentLowWord =
    offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

}  // namespace

// Jump offsets count the instructions skipped: a call other than prctl skips 2 and lands on the
// allow, while PR_SET_TIMERSLACK skips 1 and lands on EPERM. Other prctl options still pass.
bool refuse_timer_slack_requests() {
  return install_seccomp_filter({
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgumentLowWord),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_TIMERSLACK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  });
}

bool refuse_process_creation() {
  // Every call that creates a process on this architecture: clone and
  // clone3 exist everywhere, fork and vfork only on some (not on arm64).
  const unsigned creating_calls[] = {
      __NR_clone,
      __NR_clone3,
#ifdef __NR_fork
      __NR_fork,
#endif
#ifdef __NR_vfork
      __NR_vfork,
#endif
  };
  const unsigned count = sizeof creating_calls / sizeof creating_calls[0];
  // With four calls the comparisons skip 4, 3, 2 and 1 instructions, and each lands on the EAGAIN
  // return.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  // The i-th comparison jumps over the rest and the allow to the refusal.
  for (unsigned i = 0; i < count; ++i)
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, creating_calls[i],
                            static_cast<unsigned char>(count - i), 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN));
  return install_seccomp_filter(std::move(code));
}

child_result run_in_child(const std::function<int()>& body) {
  temp_dir dir;
  const std::string err_path = dir.file("stderr");
  const pid_t child = start_child({"", err_path}, body);
  const int status = wait_for_exit(child, 120);
  // The file is read after the child has ended and before dir removes it.
  return {status, read_file(err_path)};
}

syslog_listener::syslog_listener(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte stays zero from the initializer, so the path is terminated even when it is cut
  // short.
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    close(fd_);
    fd_ = -1;
  }
}

syslog_listener::~syslog_listener() {
  if (fd_ != -1) close(fd_);
}

// Returns one datagram, or an empty string on timeout or error. A timeout of 0 would wait without
// limit, as SO_RCVTIMEO defines it.
std::string syslog_listener::receive(int timeout_seconds) {
  if (fd_ == -1) return "";
  timeval limit{timeout_seconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char datagram[8192];
  const ssize_t size = recv(fd_, datagram, sizeof datagram, 0);
  return size > 0 ? std::string(datagram, size) : "";
}

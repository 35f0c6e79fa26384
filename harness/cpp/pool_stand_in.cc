/*
 * Plays the kernel's random driver for other processes: their random-type ioctls are trapped by a
 * seccomp filter and answered here from a modelled count of bits. A child installs the filter and
 * sends its listener over a socket pair; one supervisor thread polls the listeners, reads each
 * call's arguments out of the caller's memory, judges it, replies, then appends it to the record.
 * The count, the record and the settings are shared with the calling threads under one mutex, and
 * a condition variable announces changes. After a change to the count, a FIFO is filled or emptied
 * so that its writability shows the demand.
 */
#include "pool_stand_in.h"

#include <algorithm>
#include <asm/unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/random.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "launch.h"

namespace {

// The message that hands a listener from the child to the supervisor: one
// byte of data and room for one descriptor. It points into itself, so it
// is built in place and never copied.
struct descriptor_message {
  // The byte is what sendmsg and recvmsg count: both sides take a result of exactly 1 as a whole
  // message.
  char byte = 0;
  iovec data{&byte, 1};
  // CMSG_SPACE includes the padding around one int, and the alignment lets the buffer be accessed
  // as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};

  descriptor_message() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  descriptor_message(const descriptor_message&) = delete;
  descriptor_message& operator=(const descriptor_message&) = delete;
};

// The random driver's ioctl type, the second byte of every one of its
// request codes.
constexpr unsigned kRandomType = 'R';
// What a record's payload is read up to; a larger one is read no further
// and answered as the kernel would answer it all the same.
constexpr int kLargestPayloadRead = 1 << 20;

#if defined(__x86_64__)
// On a machine that no branch here names, the macro stays undefined and the filter begins with the
// call number.
#define QUORVEND_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define QUORVEND_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define QUORVEND_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define QUORVEND_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(__LP64__)
#define QUORVEND_AUDIT_ARCH AUDIT_ARCH_MIPSEL
#endif

// The low 32 bits of the second argument (the request code, an unsigned
// int to the kernel): first in the record on a little-endian machine.
constexpr unsigned kRequestCodeWord = offsetof(seccomp_data, args[1]) +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

// Goes through syscall(), so a failure is -1 with errno set; installing a filter with the
// new-listener flag returns the listener's descriptor.
int seccomp_call(unsigned operation, unsigned flags, void* argument) {
  return static_cast<int>(syscall(__NR_seccomp, operation, flags, argument));
}

std::string error_name(int error) {
  if (error == 0) return "0";
  // strerrorname_np gives null for a number it has no name for, and the number itself is then
  // printed.
  const char* name = strerrorname_np(error);
  return name ? name : std::to_string(error);
}

// What the process's descriptor is to the random driver.
enum class opened { nothing, random_device, other };

bool holds_sys_admin(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("CapEff:\t");
  if (at == std::string::npos) return false;
  // The 8 skips "CapEff:" and its tab, leaving a hexadecimal mask; 0000000000200000 shifted right
  // by 21 leaves 1, so the capability is held.
  return (std::strtoull(status.c_str() + at + 8, nullptr, 16) >> 21) & 1;  // CAP_SYS_ADMIN
}

bool read_memory(pid_t pid, unsigned long address, void* into, size_t length) {
  iovec local = {into, length};
  iovec remote = {reinterpret_cast<void*>(address), length};
  // process_vm_readv may stop early at an unmapped page; a partial read counts as a failure, just
  // as a copy in the kernel would end in EFAULT.
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool write_memory(pid_t pid, unsigned long address, const void* from, size_t length) {
  // iovec has no const form; the local side of a write is only read from.
  iovec local = {const_cast<void*>(from), length};
  iovec remote = {reinterpret_cast<void*>(address), length};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

}  // namespace

std::string describe_request(const pool_request& r) {
  std::string text;
  switch (r.code) {
    case RNDADDENTROPY:
      text = "RNDADDENTROPY(credit " + std::to_string(r.entropy_count) + ", " +
             std::to_string(r.buf_size) + " bytes)";
      break;
    case RNDADDTOENTCNT: text = "RNDADDTOENTCNT(" + std::to_string(r.entropy_count) + ")"; break;
    case RNDGETENTCNT: text = "RNDGETENTCNT"; break;
    case RNDZAPENTCNT: text = "RNDZAPENTCNT"; break;
    case RNDCLEARPOOL: text = "RNDCLEARPOOL"; break;
    case RNDRESEEDCRNG: text = "RNDRESEEDCRNG"; break;
    default: {
      char code[32];
      snprintf(code, sizeof code, "request 0x%lx", r.code);
      text = code;
    }
  }
  return text + " on descriptor " + std::to_string(r.fd) + " of process " +
         std::to_string(r.pid) + " = " + error_name(r.answer);
}

entropy_pool_stand_in::entropy_pool_stand_in(pool_driver driver) : driver_(driver) {
  char pattern[] = "/tmp/quorvend-pool-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array. Each
  // early return from here on leaves ready_ false, and the destructor releases whatever was
  // already made.
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  device_ = dir_ + "/random";
  if (mkfifo(device_.c_str(), 0666) == -1) return;
  // Others may need to open it: the daemon run as nobody.
  chmod(dir_.c_str(), 0755);
  // mkfifo's mode is cut down by the umask, so the permissions are set again explicitly.
  chmod(device_.c_str(), 0666);
  // The reader must be opened first: a non-blocking open for writing fails with ENXIO while a FIFO
  // has no reader. Holding both ends also keeps the FIFO alive whatever other processes open or
  // close.
  fifo_reader_ = open(device_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  fifo_writer_ = open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat fifo {};
  if (fifo_reader_ == -1 || fifo_writer_ == -1 || fstat(fifo_reader_, &fifo) == -1) return;
  // Device and inode identify the FIFO under whatever path a process opened it, so judge()
  // compares these and not names.
  fifo_dev_ = fifo.st_dev;
  fifo_ino_ = fifo.st_ino;
  // Datagrams keep messages apart, so one recvmsg takes one child's listener even when several are
  // queued.
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, handover_) == -1) return;
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ == -1) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    show_demand();
  }
  // The thread starts last, once the descriptors and the FIFO's identity that it uses are in
  // place.
  supervisor_ = std::thread([this] { supervise(); });
  ready_ = true;
}

entropy_pool_stand_in::~entropy_pool_stand_in() {
  if (supervisor_.joinable()) {
    const uint64_t one = 1;
    // The supervisor polls without a timeout, so if this wakeup failed the join would never
    // return. The descriptors are closed only after the join, since the thread uses them until it
    // ends.
    if (write(stop_, &one, sizeof one) != sizeof one) abort();
    supervisor_.join();
  }
  for (int fd : {fifo_reader_, fifo_writer_, handover_[0], handover_[1], stop_})
    if (fd != -1) close(fd);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool entropy_pool_stand_in::intercept_in_child() const {
  if (!ready_) {
    errno = ENOTCONN;
    return false;
  }
  // Each jump gives the instructions to skip when true and when false. A call other than ioctl
  // skips three, to the ALLOW; a matching type skips one, past the ALLOW to USER_NOTIF. Request
  // 0x40045201 masked with 0xff00 is 0x5200, which is 'R' << 8, so it is handed over.
  sock_filter code[] = {
#ifdef QUORVEND_AUDIT_ARCH
      // A call of another architecture's table (a 32-bit call of a 64-bit
      // process) has other numbers: it is not let through at all.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QUORVEND_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __x86_64__
      // Nor one of the x32 table, which shares the architecture's mark.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kRequestCodeWord),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff00),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRandomType << 8, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  // The length counts instructions, which vary with the architecture's branches above.
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // With CAP_SYS_ADMIN the filter needs no no_new_privs, which would keep a
  // program's file capabilities from taking effect.
  int listener = seccomp_call(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  // EACCES means the process has neither the capability nor no_new_privs, so the flag is set and
  // the filter tried once more. Any other error is final.
  if (listener == -1 && errno == EACCES) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) return false;
    listener = seccomp_call(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  }
  if (listener == -1) return false;
  descriptor_message message;
  cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(rights), &listener, sizeof listener);
  // A queued message holds its own reference to the listener, so the child's copy can be closed at
  // once. Only the child's own copy of the sending end is closed; the parent's stays open for
  // later children.
  const bool sent = sendmsg(handover_[1], &message.header, 0) == 1;
  close(listener);
  close(handover_[1]);
  return sent;
}

// Each round builds the poll set anew: the stop event at index 0, the handover socket at 1, the
// listeners from 2 on. What goes into kept becomes the next round's list.
void entropy_pool_stand_in::supervise() {
  std::vector<int> listeners;
  for (;;) {
    std::vector<pollfd> watched = {{stop_, POLLIN, 0}, {handover_[0], POLLIN, 0}};
    for (int listener : listeners) watched.push_back({listener, POLLIN, 0});
    if (poll(watched.data(), watched.size(), -1) == -1) {
      if (errno == EINTR) continue;
      break;
    }
    // Stopping comes before any pending call: the listeners are closed below, and the kernel then
    // fails the calls still waiting on them with ENOSYS.
    if (watched[0].revents) break;
    std::vector<int> kept;
    if (watched[1].revents & POLLIN) {
      // Under the lock, so that listening() sees a listener either still
      // queued or counted.
      std::lock_guard<std::mutex> hold(lock_);
      descriptor_message message;
      if (recvmsg(handover_[0], &message.header, MSG_CMSG_CLOEXEC) == 1) {
        const cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
        if (rights && rights->cmsg_type == SCM_RIGHTS) {
          int listener;
          memcpy(&listener, CMSG_DATA(rights), sizeof listener);
          kept.push_back(listener);
          ++listeners_;
        }
      }
    }
    // A listener received just above is not in watched, so it is first polled in the next round.
    for (size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents & POLLIN) answer(watched[i].fd);
      // Every process of the filter has ended.
      const bool ended = (watched[i].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                         !(watched[i].revents & POLLIN);
      if (!ended) {
        kept.push_back(watched[i].fd);
        continue;
      }
      // The count drops only after the close, so listening() may stay true a moment too long but
      // does not turn false early.
      close(watched[i].fd);
      std::lock_guard<std::mutex> hold(lock_);
      --listeners_;
    }
    listeners = kept;
  }
  for (int listener : listeners) close(listener);
}

void entropy_pool_stand_in::answer(int listener) {
  // The running kernel's structures may be larger than the headers' ones, so each buffer takes the
  // larger size. The vectors start zeroed, which the receive call requires of its buffer.
  seccomp_notif_sizes sizes{};
  if (seccomp_call(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == -1) return;
  std::vector<unsigned char> notice(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<unsigned char> reply(
      std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* call = reinterpret_cast<seccomp_notif*>(notice.data());
  // The caller may have been killed between the poll and this call; there is then nothing to
  // answer.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) == -1) return;

  pool_request request;
  request.pid = static_cast<pid_t>(call->pid);
  request.fd = static_cast<int>(call->data.args[0]);
  // The kernel takes the request code as 32 bits, so stray upper bits of the register are dropped
  // before the code is compared.
  request.code = static_cast<unsigned>(call->data.args[1]);
  const int error = judge(request, call->data.args[2], listener, call->id);
  if (error == -1) return;  // the process is gone, or its pid reused: no answer is owed
  request.answer = error;

  if (request.code == RNDADDENTROPY) {
    std::unique_lock<std::mutex> hold(lock_);
    // With credited-only holding of 500 ms, a credit of 0 is held for 0 ms and a credit of 8 for
    // 500. An unreadable record keeps its count of -1 and is not held either.
    const int held_ms = hold_credited_only_ && request.entropy_count <= 0 ? 0 : hold_ms_;
    if (held_ms > 0) {
      holding_ = true;
      changed_.notify_all();
      // The lock is released so that other threads can call holding() or change settings
      // meanwhile. The credit was already applied by judge(), so entropy_avail() shows it during
      // the hold. No other intercepted call is answered until the hold ends, as one thread serves
      // them all.
      hold.unlock();
      // Until the time is up, or the process is gone.
      unsigned long long id = call->id;
      pollfd stop = {stop_, POLLIN, 0};
      // Waits in slices of at most 50 ms, so 120 becomes 50, 50 and 20. After each slice the id is
      // checked, and a stop event ends the wait at once.
      for (int waited = 0; waited < held_ms; waited += 50)
        if (poll(&stop, 1, std::min(50, held_ms - waited)) != 0 ||
            ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == -1)
          break;
      hold.lock();
      holding_ = false;
    }
  }
  // Never SECCOMP_USER_NOTIF_FLAG_CONTINUE: the call is answered here, and
  // the kernel does not see it.
  auto* response = reinterpret_cast<seccomp_notif_resp*>(reply.data());
  response->id = call->id;
  response->val = 0;
  // The kernel expects a negative error number here; with 0 the ioctl returns val, which is 0.
  response->error = -error;
  response->flags = 0;
  // The caller may run on before its request is in the record, so a test that looks for the
  // request should use wait_for().
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  std::lock_guard<std::mutex> hold(lock_);
  request.entropy_avail = entropy_avail_;
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

// Returns 0 or a positive error number for the caller, or -1 when the notification is no longer
// valid. The descriptor is judged first, then the refusal, then privilege, then the record's
// readability and signs, so the earliest failure decides the answer.
int entropy_pool_stand_in::judge(pool_request& request, unsigned long argument, int listener,
                                 unsigned long long id) {
  const pid_t pid = request.pid;
  // What the descriptor is, seen through the process's own table.
  struct stat target {};
  opened kind = opened::other;
  // stat follows the /proc link to the open file itself, so it works even if the path is not
  // visible from here.
  if (stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(request.fd)).c_str(),
           &target) == -1)
    kind = opened::nothing;
  else if ((S_ISCHR(target.st_mode) &&
            (target.st_rdev == makedev(1, 8) || target.st_rdev == makedev(1, 9))) ||
           (S_ISFIFO(target.st_mode) && target.st_dev == fifo_dev_ && target.st_ino == fifo_ino_))
    kind = opened::random_device;
  const bool privileged = holds_sys_admin(pid);

  // The record, read before the id is checked: a pid that has since been
  // reused would have given another process's memory, which the check
  // tells.
  int header[2] = {-1, -1};
  bool readable = true;
  if (request.code == RNDADDENTROPY) {
    // The record is two ints, the credit and the byte count, followed by that many bytes.
    readable = read_memory(pid, argument, header, sizeof header);
    if (readable) {
      request.entropy_count = header[0];
      request.buf_size = header[1];
      if (header[1] > 0) {
        // buf_size keeps the declared size while the payload is capped: 2097152 declared bytes
        // give a payload of 1048576.
        request.payload.resize(std::min(header[1], kLargestPayloadRead));
        readable = read_memory(pid, argument + sizeof header, request.payload.data(),
                               request.payload.size());
        if (!readable) request.payload.clear();
      }
    }
  } else if (request.code == RNDADDTOENTCNT) {
    readable = read_memory(pid, argument, header, sizeof(int));
    if (readable) request.entropy_count = header[0];
  }
  // The id is checked after the reads from /proc and memory, and before anything is written to the
  // process or credited.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == -1) return -1;

  if (kind == opened::nothing) return EBADF;
  if (kind == opened::other) return ENOTTY;
  std::lock_guard<std::mutex> hold(lock_);
  // The refusal covers every request code, but a bad or foreign descriptor has already had its own
  // error above.
  if (refusal_ != 0) return refusal_;
  switch (request.code) {
    case RNDGETENTCNT:
      // Reading the count takes no privilege, unlike the other known requests.
      return write_memory(pid, argument, &entropy_avail_, sizeof(int)) ? 0 : EFAULT;
    case RNDADDTOENTCNT:
      if (!privileged) return EPERM;
      if (!readable) return EFAULT;
      if (request.entropy_count < 0) return EINVAL;
      credit(request.entropy_count);
      return 0;
    case RNDADDENTROPY:
      if (!privileged) return EPERM;
      if (!readable) return EFAULT;
      if (request.entropy_count < 0 || request.buf_size < 0) return EINVAL;
      credit(request.entropy_count);
      return 0;
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
      if (!privileged) return EPERM;
      // The older driver empties its count; the newer keeps what it has.
      if (driver_ == pool_driver::older) {
        entropy_avail_ = 0;
        show_demand();
      }
      return 0;
    case RNDRESEEDCRNG:
      if (!privileged) return EPERM;
      return driver_ == pool_driver::newer && entropy_avail_ < kNewerReadyBits ? ENODATA : 0;
    default: return EINVAL;
  }
}

// Called with lock_ held and with bits not negative; judge() rejects negative counts first.
int entropy_pool_stand_in::credit(int bits) {
  switch (driver_) {
    case pool_driver::accepting:
      entropy_avail_ = static_cast<int>(std::min<long>(static_cast<long>(entropy_avail_) + bits, INT_MAX));
      break;
    case pool_driver::newer:
      // The count stops at the ready mark: 200 bits plus a credit of 100 gives 256.
      entropy_avail_ = static_cast<int>(std::min<long>(static_cast<long>(entropy_avail_) + bits, kNewerReadyBits));
      break;
    case pool_driver::older:
      for (long left = bits; left > 0; left -= 2048) {
        const long step = std::min(left, 2048L);
        // The gain shrinks as the pool fills. From empty, a credit of 4096 takes two steps: the
        // first adds 4096 * 2048 * 3/4 / 4096 = 1536, the second 2560 * 2048 * 3/4 / 4096 = 960,
        // for 2496 in all. Multiplying before dividing keeps the fractions from being lost early.
        entropy_avail_ += static_cast<int>((kOlderPoolBits - entropy_avail_) * step * 3 / 4 / kOlderPoolBits);
        entropy_avail_ = std::min(entropy_avail_, kOlderPoolBits);
      }
      break;
  }
  show_demand();
  return entropy_avail_;
}

// Poll reports a pipe as writable while it has room, so an emptied FIFO means demand and a full
// one means none. Both ends are non-blocking, which is what ends the loops below.
void entropy_pool_stand_in::show_demand() {
  if (fifo_reader_ == -1 || fifo_writer_ == -1) return;
  bool wants = accepting_wants_;
  if (driver_ == pool_driver::newer) wants = entropy_avail_ < kNewerReadyBits;
  // The comparison is strict: 895 bits still want input, 896 do not.
  if (driver_ == pool_driver::older) wants = entropy_avail_ < kOlderWakeupThreshold;
  if (wants) {
    char page[4096];
    while (read(fifo_reader_, page, sizeof page) > 0) {
    }
  } else {
    const std::string page(4096, 'x');
    while (write(fifo_writer_, page.data(), page.size()) > 0) {
    }
  }
}

std::vector<pool_request> entropy_pool_stand_in::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

bool entropy_pool_stand_in::wait_for(
    int seconds, const std::function<bool(const std::vector<pool_request>&)>& condition) const {
  std::unique_lock<std::mutex> hold(lock_);
  // The condition runs with lock_ held, so it must look only at the vector it is given; calling
  // back into this object would deadlock.
  return changed_.wait_for(hold, std::chrono::seconds(seconds),
                           [&] { return condition(requests_); });
}

void entropy_pool_stand_in::refuse_with(int error) {
  std::lock_guard<std::mutex> hold(lock_);
  // A request already judged and being held keeps the answer it got.
  refusal_ = error;
}

void entropy_pool_stand_in::hold_answers(int milliseconds, bool credited_only) {
  std::lock_guard<std::mutex> hold(lock_);
  // A hold already under way keeps the length it started with.
  hold_ms_ = milliseconds;
  hold_credited_only_ = credited_only;
}

void entropy_pool_stand_in::want_input(bool wants) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the accepting driver shows this value; for the other two show_demand() derives demand
  // from the count instead.
  accepting_wants_ = wants;
  show_demand();
}

bool entropy_pool_stand_in::holding() const {
  std::lock_guard<std::mutex> hold(lock_);
  return holding_;
}

bool entropy_pool_stand_in::listening() const {
  std::lock_guard<std::mutex> hold(lock_);
  // The zero timeout makes this a plain look at the queue. As the supervisor receives and counts
  // under the same lock, a listener in transit is not missed.
  pollfd queued = {handover_[0], POLLIN, 0};
  return listeners_ > 0 || (poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN));
}

int entropy_pool_stand_in::entropy_avail() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entropy_avail_;
}

bool entropy_pool_stand_in::wants_input() const {
  // The kernel is asked about the FIFO itself, so the lock is not needed. If setup failed and the
  // descriptor is -1, poll ignores it and the result is false.
  pollfd device = {fifo_writer_, POLLOUT, 0};
  return poll(&device, 1, 0) == 1 && (device.revents & POLLOUT);
}

void entropy_pool_stand_in::drain(int bits) {
  std::lock_guard<std::mutex> hold(lock_);
  // Taking out more than is there leaves 0: 100 bits less 300 gives 0. Demand is then shown again,
  // since the count may have fallen below the threshold.
  entropy_avail_ = std::max(0, entropy_avail_ - bits);
  show_demand();
}

#include "test_support.h"

#include <algorithm>
#include <cmath>

#include <asm/unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/filter.h>
#include <linux/random.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cpu_latency.h"
#include "fake_clock.h"

temp_dir::temp_dir() {
  // mkdtemp writes the chosen name into this array, so it must be writable and is copied into
  // path_ before it goes out of scope. An empty path_ marks failure, and the destructor then
  // removes nothing.
  char pattern[] = "/tmp/quorvend-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

temp_dir::~temp_dir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

namespace {

// False in a chroot into a plain directory: there / is not the root of a
// mount, and its mounts cannot be made private.
bool root_is_a_mount_point() {
  struct statx root {};
  // The mask tells whether the attribute bit means anything. Without it a clear bit would read as
  // "not a mount point", and the caller would blame a chroot wrongly.
  if (statx(AT_FDCWD, "/", 0, 0, &root) == -1 ||
      !(root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return true;  // the kernel (before 5.8) does not say
  return (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

std::string why_no_namespaces() {
  if (geteuid() != 0) return "needs root to mount over /dev in a private namespace";
  // Tried in a child, because entering a private mount namespace here would change the mounts of
  // the whole test process.
  const pid_t child = start_child({}, [] { return enter_private_mounts() ? 0 : 1; });
  if (exit_code(wait_for_exit(child, 30)) == 0) return "";
  if (!root_is_a_mount_point())
    return "/ is not a mount point (a chroot?): mount --bind DIR DIR before chroot DIR";
  return "cannot create a private mount namespace (unshare -m) here";
}

namespace {

// Without no_new_privs the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
// Neither that flag nor the filter can be taken back.
bool install_seccomp_filter(sock_filter* code, size_t length) {
  sock_fprog program = {static_cast<unsigned short>(length), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

template <size_t N>
bool install_seccomp_filter(sock_filter (&code)[N]) {
  return install_seccomp_filter(code, N);
}

// The low 32 bits of the first argument, which is all that a filter's word
// loads see of it: they come first in the record on a little-endian
// machine, second on a big-endian one.
constexpr unsigned kFirstArgumentLowWord =
    offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

// fork and vfork exist only on some architectures (not on arm64); where one
// is missing, its place in a filter compares with clone once more.
#ifdef __NR_fork
constexpr unsigned kForkCall = __NR_fork;
#else
constexpr unsigned kForkCall = __NR_clone;
#endif
#ifdef __NR_vfork
constexpr unsigned kVforkCall = __NR_vfork;
#else
constexpr unsigned kVforkCall = __NR_clone;
#endif

// Answers each of the calls numbers with listed and every other call with
// others: the call's number, then one comparison per call, each jumping over
// the ones after it and the return of others to the return of listed.
bool install_call_filter(const std::vector<long>& numbers, unsigned listed, unsigned others) {
  // For three numbers the program is: 0 load, 1 to 3 comparisons, 4 return others, 5 return
  // listed. A jump counts from the instruction after it, so the first comparison skips 3 (from 2
  // to 5) and the last skips 1 (from 4 to 5). Jump offsets are 8 bits wide, which is what bounds
  // the list. With an empty list each call gets others.
  std::vector<sock_filter> code = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (size_t i = 0; i < numbers.size(); ++i)
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(numbers[i]),
                            static_cast<unsigned char>(numbers.size() - i), 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, others));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, listed));
  return install_seccomp_filter(code.data(), code.size());
}

}  // namespace

bool refuse_timer_slack_requests() {
  // A call other than prctl jumps 2, from the third instruction to the ALLOW. A prctl has its
  // first argument loaded and jumps 1, over the ALLOW, when that is PR_SET_TIMERSLACK. Adding an
  // instruction means recounting these offsets.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgumentLowWord),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_TIMERSLACK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  return install_seccomp_filter(code);
}

bool refuse_process_creation() {
  // The offsets fall from 4 to 1 so that each match lands on the last return. The flags of clone
  // are not looked at, so starting a thread fails as well.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kForkCall, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kVforkCall, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  return install_seccomp_filter(code);
}

bool fail_system_calls(const std::vector<long>& numbers, int error) {
  // The errno value travels in the low bits of the filter's return value, beside the action.
  return install_call_filter(numbers, SECCOMP_RET_ERRNO | static_cast<unsigned>(error),
                             SECCOMP_RET_ALLOW);
}

bool allow_only_system_calls(const std::vector<long>& numbers) {
  // The list must also name what the process needs in order to finish, such as exit_group, or it
  // is killed on its way out.
  return install_call_filter(numbers, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS);
}

child_result run_in_child(const std::function<int()>& body) {
  temp_dir dir;
  const std::string err_path = dir.file("stderr");
  const pid_t child = start_child({"", err_path}, body);
  // The status is collected before the file is read, so the text is complete, and the result is
  // built before dir goes and takes the file with it.
  const int status = wait_for_exit(child, 120);
  return {status, read_file(err_path)};
}

child_result run_against_pool(const entropy_pool_stand_in& pool, const std::function<int()>& body) {
  // The filter goes in before body. If it cannot, body does not run and the child exits with
  // kNotIntercepted, so body should not use that status itself.
  return run_in_child([&] { return pool.intercept_in_child() ? body() : kNotIntercepted; });
}

std::string cpu_latency_refusal_line() {
  // The request is made in the child so that it ends with the child. The exit status is dropped,
  // since the text alone tells the outcome.
  return run_in_child([] {
    cpu_latency_request request;
    return hold_cpu_latency_request(request);
  }).standard_error;
}

std::string why_no_latency_device() {
  struct stat device {};
  if (stat("/dev/cpu_dma_latency", &device) == -1) return "no /dev/cpu_dma_latency here";
  if (!S_ISCHR(device.st_mode)) return "/dev/cpu_dma_latency is not a character device here";
  const int opened = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (opened == -1)
    return std::string("/dev/cpu_dma_latency cannot be opened for writing here: ") +
           strerror(errno);
  close(opened);
  return "";
}

int cpu_latency_descriptor(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(fds.c_str());
  if (listing == nullptr) return -1;
  // Told by the device it is, not by the path /proc shows, which from a
  // chroot is the one outside it when pid has mounts of its own.
  struct stat latency {};
  // Without the device here known stays false, nothing matches and the result is -1.
  const bool known = stat("/dev/cpu_dma_latency", &latency) == 0 && S_ISCHR(latency.st_mode);
  int found = -1;
  while (const dirent* entry = readdir(listing)) {
    const std::string link = fds + "/" + entry->d_name;
    struct stat opened {};
    // stat follows the /proc link to the open file itself. The entries "." and ".." are
    // directories and drop out at S_ISCHR. If several descriptors match, the last one listed is
    // returned.
    if (known && stat(link.c_str(), &opened) == 0 && S_ISCHR(opened.st_mode) &&
        opened.st_rdev == latency.st_rdev)
      found = atoi(entry->d_name);
  }
  closedir(listing);
  return found;
}

namespace {

// Sent with its terminating NUL, so 7 bytes. receive compares both size and content, so a 6-byte
// message "filler" is still delivered.
const char kFillerDatagram[] = "filler";

}  // namespace

// Any type other than SOCK_STREAM, the default 0 included, gives a datagram socket. When the
// socket cannot be set up fd_ is -1, and receive and fill then return "" and false.
syslog_listener::syslog_listener(const std::string& path, int type)
    : stream_(type == SOCK_STREAM), path_(path) {
  fd_ = socket(AF_UNIX, (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 ||
      (stream_ && listen(fd_, 8) == -1)) {
    close(fd_);
    fd_ = -1;
  }
}

// Closing does not unlink the socket's file, so a second bind to the same path fails while the
// file is there.
syslog_listener::~syslog_listener() {
  if (fd_ != -1) close(fd_);
  if (filler_ != -1) close(filler_);
}

bool syslog_listener::fill() {
  // One fill per listener: filler_ stays set from the first attempt on, even a failed one. On a
  // stream listener the datagram connect fails, and the result is false.
  if (fd_ == -1 || filler_ != -1) return false;
  filler_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) return false;
  // The queue holds net.unix.max_dgram_qlen datagrams, 10 by default.
  for (int sent = 0; sent < 100000; ++sent)
    if (send(filler_, kFillerDatagram, sizeof kFillerDatagram, MSG_DONTWAIT) == -1)
      return errno == EAGAIN;
  return false;
}

std::string syslog_listener::receive(int timeout_seconds) {
  if (fd_ == -1) return "";
  timeval limit{timeout_seconds, 0};
  if (stream_) {
    // The wait for a connection and each later recv have the time limit separately. A call takes
    // one connection and reads up to the first NUL; if the sender closes or falls silent earlier,
    // what came so far is returned.
    pollfd waiting = {fd_, POLLIN, 0};
    if (poll(&waiting, 1, timeout_seconds * 1000) != 1) return "";
    const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection == -1) return "";
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char c;
    while (recv(connection, &c, 1, 0) == 1 && c != '\0') line += c;
    close(connection);
    return line;
  }
  // A zero SO_RCVTIMEO means no limit, so a datagram listener needs a timeout of at least 1.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char datagram[8192];
  for (;;) {
    const ssize_t size = recv(fd_, datagram, sizeof datagram, 0);
    if (size <= 0) return "";
    if (filler_ != -1 && static_cast<size_t>(size) == sizeof kFillerDatagram &&
        memcmp(datagram, kFillerDatagram, size) == 0)
      continue;
    return std::string(datagram, size);
  }
}

std::string without_bit_test_lines(const std::string& err) {
  std::string kept;
  for (size_t at = 0; at < err.size();) {
    // The last line may lack its newline. In "a\nb" the second line starts at 2 and ends at 3, the
    // size; substr clips the missing newline, and at becomes 4, which ends the loop.
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (line != "health test failed: bit repetition count; this block is credited 0 bits" &&
        line != "health test failed: bit adaptive proportion; this block is credited 0 bits" &&
        line != "health test failed: bit serial correlation; this block is credited 0 bits")
      kept += err.substr(at, end + 1 - at);
    at = end + 1;
  }
  return kept;
}

void real_daemon_test::SetUpTestSuite() { ASSERT_TRUE(become_subreaper()); }

void real_daemon_test::TearDown() {
  // Ended first, so that the daemon adds no request while the list is checked. Requests to a pool
  // that a test named in how are not in this list.
  end_children();
  if (terminal_ != -1) close(terminal_);
  for (const pool_request& request : pool_->requests())
    EXPECT_TRUE(is_a_block_hand_off(request)) << describe_request(request);
}

int real_daemon_test::start(daemon_start how, bool on_terminal) {
  if (how.binary.empty()) how.binary = QUORVEND_BINARY;
  if (how.pool == nullptr) how.pool = pool_.get();
  foreground_ = start_daemon(how, {on_terminal ? "" : out(), err()},
                             on_terminal ? &terminal_ : nullptr);
  // A wrapped run is not waited for, so the caller has to collect foreground_ itself.
  return how.wrapper.empty() ? wait_for_exit(foreground_, 30) : 0;
}

bool strace_installed() { return system("strace -V >/dev/null 2>&1") == 0; }

::testing::AssertionResult is_the_estimate_of(int credit, const unsigned char* bytes,
                                              size_t length) {
  long counts[256] = {};
  for (size_t i = 0; i < length; ++i) ++counts[bytes[i]];
  const long double n = static_cast<long double>(length);
  // The guard avoids log2(0). For the bytes a a b b this gives 4*2 - 2*1 - 2*1 = 4 bits, and for
  // four equal bytes 8 - 8 = 0.
  long double bits = length > 0 ? n * std::log2(n) : 0;
  for (long c : counts)
    if (c > 0) bits -= static_cast<long double>(c) * std::log2(static_cast<long double>(c));
  // For a computed 4 the bounds are 3 and 4, so rounding error in either calculation cannot turn a
  // right credit into a failure.
  const long low = std::lround(std::floor(bits - 1e-6L));
  const long high = std::lround(std::floor(bits + 1e-6L));
  if (credit >= low && credit <= high) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << credit << " is not the estimate of the bytes, " << static_cast<double>(bits)
         << " bits rounded down";
}

::testing::AssertionResult is_a_block_hand_off(const pool_request& request) {
  if (request.code != RNDADDENTROPY)
    return ::testing::AssertionFailure() << "not RNDADDENTROPY";
  // Checked before the estimate, which reads 2500 bytes from the payload.
  if (request.buf_size != 2500 || request.payload.size() != 2500)
    return ::testing::AssertionFailure() << "not a block of 2500 bytes";
  if (request.entropy_count == 0) return ::testing::AssertionSuccess();
  return is_the_estimate_of(request.entropy_count, request.payload.data(), 2500);
}

std::vector<unsigned char> first_block_of_fake_clock(int step_us, int jitter_us,
                                                     int first_extra_us) {
  return first_block_of_fake_clock(fake_clock_script{step_us, jitter_us, first_extra_us});
}

// Taken by value, because each sleep advances the clock's state.
std::vector<unsigned char> first_block_of_fake_clock(fake_clock_script clock) {
  const auto reading = [&] {
    // The sum is rounded to a double, so the arithmetic must stay as it is. Near 1.7e9 seconds
    // doubles lie 2^-22 s (about 0.24 us) apart, so two sleeps of equal length can measure unequal
    // and yield a bit.
    return static_cast<double>(clock.now_us % 1000000) / 1000000.0 +
           static_cast<double>(clock.now_us / 1000000);
  };
  const auto interval = [&] {
    const double start = reading();
    clock.sleep();
    return reading() - start;
  };
  std::vector<unsigned char> block;
  unsigned char byte = 0;
  int bits = 0;
  while (block.size() < 2500) {
    // Separate statements fix which sleep comes first. An equal pair is dropped whole and the next
    // pair uses two new sleeps, so a block takes at least 2500 * 8 * 2 = 40,000 sleeps.
    const double first = interval();
    const double second = interval();
    if (first == second) continue;
    // Outcomes 1,0,1,1,0,0,0,1 give 0xB1. Eight shifts push the previous byte out, so it needs no
    // reset.
    byte = static_cast<unsigned char>((byte << 1) | (first > second ? 1 : 0));
    if (++bits % 8 == 0) block.push_back(byte);
  }
  return block;
}

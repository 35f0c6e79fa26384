#ifndef QUORVEND_POOL_STAND_IN_H
#define QUORVEND_POOL_STAND_IN_H

// A kernel entropy pool of the tests' own. A program started against it
// (start_daemon does so for every program it starts) has every ioctl whose
// request is of the random driver's type ('R': RNDADDENTROPY, RNDADDTOENTCNT,
// RNDGETENTCNT, RNDZAPENTCNT, RNDCLEARPOOL, RNDRESEEDCRNG and any other code
// of that type) taken away by a seccomp filter before this machine's kernel
// sees it: the kernel hands the call to the stand-in (seccomp user
// notification), which reads the record from the process's memory, answers
// as the kernel would, and records the request and its answer. No request is
// ever let through to the kernel, whatever the program does; without the
// stand-in listening, the kernel fails the call (ENOSYS).
//
// Nothing else reaches the pool's credit: a write to /dev/random or
// /dev/urandom mixes its bytes in without crediting any, and the other
// ways in (add_device_randomness and the like) are the kernel's own.
//
// The stand-in also models the pool's demand, for the daemon's wait: a FIFO
// (device()) that stands at /dev/random (random_stand_in::stand_in) is
// writable while the modelled pool wants input, as the device is. Like
// launch.h, it needs no GoogleTest, so that the benchmarks use it too.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The random driver the stand-in plays.
enum class pool_driver {
  // Takes every record; wants input always. The device's writability is
  // whatever stands at /dev/random.
  accepting,
  // The driver of Linux 5.18 and later: wants input until 256 bits have
  // been credited, then never again.
  newer,
  // The driver of the 4.x lines: a pool of 4096 bits that wants input
  // whenever it holds fewer than write_wakeup_threshold (896) bits; a credit
  // of n bits with E bits in the pool adds (4096 - E) * n * 3/4 / 4096, in
  // steps of at most 2048 bits, never above 4096; a reader takes bits out
  // (drain).
  older,
};

inline constexpr int kOlderPoolBits = 4096;
inline constexpr int kOlderWakeupThreshold = 896;
inline constexpr int kNewerReadyBits = 256;

// One request as the stand-in received it.
struct pool_request {
  pid_t pid = -1;
  unsigned long code = 0;     // the ioctl's request code
  int fd = -1;
  int entropy_count = -1;     // RNDADDENTROPY's credit or RNDADDTOENTCNT's count, -1 if none
  int buf_size = -1;          // RNDADDENTROPY's, -1 if none
  std::vector<unsigned char> payload;  // RNDADDENTROPY's bytes, as read
  int answer = 0;             // 0 or the error number it was answered with
  int entropy_avail = 0;      // the modelled pool after it
};

// The request in words, for messages: "RNDADDENTROPY(credit 19990, 2500
// bytes) = 0", "request 0x40045201 = EPERM".
std::string describe_request(const pool_request& request);

class entropy_pool_stand_in {
 public:
  explicit entropy_pool_stand_in(pool_driver driver = pool_driver::accepting);
  ~entropy_pool_stand_in();
  entropy_pool_stand_in(const entropy_pool_stand_in&) = delete;
  entropy_pool_stand_in& operator=(const entropy_pool_stand_in&) = delete;

  // Whether it listens: its FIFO and its supervisor are set up.
  bool ready() const { return ready_; }

  // The FIFO whose writability is the model's demand, to stand at
  // /dev/random.
  const std::string& device() const { return device_; }

  // In a child, just before the exec (and before any filter that would stop
  // these calls): installs the filter and hands its listener to the
  // stand-in. Returns false, with errno set, when that fails; the child must
  // then not go on.
  bool intercept_in_child() const;

  // Every request so far, in order.
  std::vector<pool_request> requests() const;
  // Waits up to seconds for condition on the requests; returns its last
  // value.
  bool wait_for(int seconds, const std::function<bool(const std::vector<pool_request>&)>& condition) const;

  // Answers every later request made on a random device with error (0 to
  // stop), as a kernel that refuses the block: EDOM, say, which no kernel
  // gives.
  void refuse_with(int error);
  // Holds each later RNDADDENTROPY (only those with a credit above 0, when
  // credited_only) this long before answering it.
  void hold_answers(int milliseconds, bool credited_only = false);
  // Whether a request waits for its answer now.
  bool holding() const;
  // Whether a process it intercepts may still make a request: one is alive,
  // or its listener has not come in yet.
  bool listening() const;

  // The modelled pool's bits (the older driver's entropy_avail, the newer's
  // credit so far).
  int entropy_avail() const;
  // Whether the model wants input, as the FIFO shows it.
  bool wants_input() const;
  // A reader takes bits out of the older driver's pool.
  void drain(int bits);
  // Whether the accepting driver's device shows demand: the test's own
  // say, as a pool filled or drained by others.
  void want_input(bool wants);

 private:
  void supervise();
  void answer(int listener);
  int judge(pool_request& request, unsigned long argument, int listener, unsigned long long id);
  int credit(int bits);
  void show_demand();  // with lock_ held

  pool_driver driver_;
  bool ready_ = false;
  std::string dir_;
  std::string device_;
  int fifo_reader_ = -1;
  int fifo_writer_ = -1;
  dev_t fifo_dev_ = 0;
  ino_t fifo_ino_ = 0;
  int handover_[2] = {-1, -1};  // listeners come in on [0]; children send on [1]
  int stop_ = -1;                // an eventfd that ends the supervisor
  std::thread supervisor_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<pool_request> requests_;
  int refusal_ = 0;
  int hold_ms_ = 0;
  bool hold_credited_only_ = false;
  bool holding_ = false;
  bool accepting_wants_ = true;
  int entropy_avail_ = 0;
  int listeners_ = 0;  // received and not yet hung up
};

#endif

#include <cerrno>
#include <unistd.h>

#include "collector.h"
#include "cpu_latency.h"
#include "crediting_privilege.h"
#include "diagnostics.h"
#include "error_exit.h"
#include "jitter.h"
#include "random_device.h"
#include "startup_environment.h"
#include "timer_slack.h"

namespace {

// The daemon's hooks: the kernel's pool and the wall clock.
class kernel_pool final : public collector_hooks {
 public:
  explicit kernel_pool(cpu_latency_request& latency) : latency_(latency) {}

  // The latency request is held while the pool wants input and dropped
  // before a wait that blocks, so that a daemon idle in its wait holds no
  // descriptor and keeps no processor out of deep idle. The check comes
  // before every pair, as the wait did; while the pool wants input it
  // returns at once and the wait is not entered.
  //
  // A wall clock that does not move between the readings of a pair (one
  // that stands still) gives equal pairs and no bits: holding the request
  // then keeps every processor out of deep idle for nothing. After
  // kEqualPairsWithoutRequest equal pairs in a row, far more than a clock
  // that moves gives, it is dropped until a pair differs.
  void wait_for_demand() override {
    if (!pool_demand_pending()) {
      release_cpu_latency_request(latency_);
      wait_for_pool_demand();
    }
    equal_pairs_ = last_pair_[0] == last_pair_[1] ? equal_pairs_ + 1 : 0;
    if (equal_pairs_ < kEqualPairsWithoutRequest)
      hold_cpu_latency_request(latency_);
    else
      release_cpu_latency_request(latency_);
  }
  // The loop measures two intervals after each wait: a pair.
  double measure_interval() override {
    const double interval = measure_sleep_interval();
    last_pair_[intervals_++ % 2] = interval;
    return interval;
  }
  // A refused block is dropped and not retried: the kernel that refused it
  // will refuse the next one for the same reason.
  after_hand_off hand_off(const finished_block& block) override {
    const int error = kernel_rng_add_entropy(
        block.bytes.data(), static_cast<int>(block.bytes.size()), block.credit());
    return error == 0 ? after_hand_off::go_on : after_hand_off::stop;
  }

 private:
  // Some 0.2 s of sleeps.
  static constexpr long kEqualPairsWithoutRequest = 1000;

  cpu_latency_request& latency_;
  double last_pair_[2] = {0, 1};
  unsigned long intervals_ = 0;
  long equal_pairs_ = 0;
};

}  // namespace

int main() {
  // First the standard streams, so that nothing opened from here on can take
  // their numbers; then what the parent left open above them, before the
  // device is opened; then the signals, before the banner can raise one.
  open_closed_standard_streams();
  close_inherited_descriptors();
  reset_inherited_signals();

  // A lost banner must not stop the daemon: with standard output a pipe
  // whose reader has gone or that nobody reads, or a file that may not grow,
  // the line is lost and start-up goes on. Written as the diagnostics are,
  // not through stdio, so that nothing is left buffered for a later flush.
  static const char banner[] =
      "quorvend v0.3, feeds the kernel's entropy pool from timer jitter\n\n";
  const iovec banner_line = {const_cast<char*>(banner), sizeof banner - 1};
  write_line(STDOUT_FILENO, &banner_line, 1);
  warn_without_crediting_capability();

  // Keep the working directory and the standard streams: the background
  // process reports to the standard error it was started with. Process 1 of
  // a PID namespace stays: its exit would take the background process along.
  if (!runs_as_process_one() && daemon(-1, -1) == -1)
    error_exit("failed to become daemon process");

  // Set in the background process, which does the sleeping. A refusal has
  // already been reported and only slows collection down, so it goes on.
  request_fine_timer_slack();

  const int open_error = open_random_device();
  if (open_error != 0) {
    errno = open_error;
    error_exit("failed to open RANDOM device");
  }

  // Collection ends only when the kernel refuses a block, which has been
  // reported by then: the daemon's orderly end, with status 0.
  cpu_latency_request latency;
  kernel_pool pool(latency);
  collect_blocks(pool);
  release_cpu_latency_request(latency);
  close_random_device();
  return 0;
}

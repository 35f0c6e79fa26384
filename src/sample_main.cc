// quorvend-sample: the daemon's own sampling and block assembly, with the
// kernel left out, for looking at a platform's raw noise with standard tools
// before trusting it. Each finished block goes to standard output as it is;
// standard error gets one line per block with the daemon's estimate for it.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "collector.h"
#include "jitter.h"
#include "timer_slack.h"

namespace {

const char kUsage[] = "usage: quorvend-sample [BLOCKS]\n";

// A positive decimal number that fits an int, or 0 for anything else: no
// sign, no spaces, no other base.
int parse_block_count(const char* text) {
  if (*text == '\0') return 0;
  long value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return 0;
    value = value * 10 + (*digit - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(value);
}

int write_all(const unsigned char* data, int length) {
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, static_cast<size_t>(length));
    if (written == -1) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    length -= static_cast<int>(written);
  }
  return 0;
}

// The sampler's hooks: the real sleep measurement, and standard output in
// place of the kernel's pool.
class block_writer final : public collector_hooks {
 public:
  explicit block_writer(int blocks_wanted) : blocks_wanted_(blocks_wanted) {}

  // The wait for demand comes exactly once before every pair of
  // measurements: counting the calls counts the pairs.
  void wait_for_demand() override {
    if (pairs_in_block_ == 0) clock_gettime(CLOCK_MONOTONIC, &block_start_);
    ++pairs_in_block_;
  }

  double measure_interval() override { return measure_sleep_interval(); }

  int hand_off(const unsigned char* block, int length, int entropy_bits) override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds =
        static_cast<double>(now.tv_sec - block_start_.tv_sec) +
        static_cast<double>(now.tv_nsec - block_start_.tv_nsec) / 1e9;
    write_error_ = write_all(block, length);
    if (write_error_ != 0) return -1;
    ++blocks_written_;
    // Every kept pair gave one bit, so the rest of the pairs were the equal
    // ones that the loop threw away.
    const long kept = 8L * length;
    fprintf(stderr, "block %d: estimate %d bits, %.3f s, %ld pairs, %ld discarded\n",
            blocks_written_, entropy_bits, seconds, pairs_in_block_, pairs_in_block_ - kept);
    pairs_in_block_ = 0;
    return blocks_written_ == blocks_wanted_ ? 1 : 0;
  }

  int close_device() override { return 0; }

  int write_error() const { return write_error_; }

 private:
  const int blocks_wanted_;
  int blocks_written_ = 0;
  long pairs_in_block_ = 0;
  timespec block_start_{};
  int write_error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  int blocks_wanted = 1;
  if (argc > 2 || (argc == 2 && (blocks_wanted = parse_block_count(argv[1])) == 0)) {
    fputs(kUsage, stderr);
    return 2;
  }

  // A reader that goes away should get the same clear message as any other
  // failed write, not a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
  // Sampled exactly as the daemon samples, fine slack included.
  request_fine_timer_slack();

  block_writer writer(blocks_wanted);
  collect_blocks(writer);
  if (writer.write_error() != 0) {
    fprintf(stderr, "quorvend-sample: cannot write to standard output: %s\n",
            strerror(writer.write_error()));
    return 1;
  }
  return 0;
}

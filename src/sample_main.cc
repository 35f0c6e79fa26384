// quorvend-sample: the daemon's own sampling and block assembly, with the
// kernel left out, for looking at a platform's raw noise with standard tools
// before trusting it. Each finished block goes to standard output as it is;
// standard error gets one line per block with the daemon's estimate for it,
// the verdict of the health tests and the credit the daemon would give it.
// With --intervals it also writes every measured interval, one byte each, in
// the form that SP 800-90B assessment tools read.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "collector.h"
#include "cpu_latency.h"
#include "health_tests.h"
#include "jitter.h"
#include "timer_slack.h"

namespace {

const char kUsage[] = "usage: quorvend-sample [--intervals FILE] [BLOCKS]\n";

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

int write_all(int fd, const unsigned char* data, int length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, static_cast<size_t>(length));
    if (written == -1) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    length -= static_cast<int>(written);
  }
  return 0;
}

// Every measured interval as one 8-bit sample, for the non-IID assessment of
// SP 800-90B (NIST's ea_non_iid reads such a file with 8 bits per symbol).
// Each sample is the interval in whole microseconds minus an offset, clipped
// to 0..255. The intervals crowd a narrow band far from 0 (about 106 us on a
// quiet machine, 4000 us on a tick-driven clock) with a long tail above it,
// so the offset puts the median of the first 512 intervals at 64: the band
// fits on any clock, with room below for the minimum, which the first
// intervals (slower, before the caches are warm) do not show. The offset
// is never negative. Clipping merges the rare values outside into 0 and 255,
// which takes information away and never adds any.
class interval_samples {
 public:
  explicit interval_samples(int fd) : fd_(fd) {}

  // Returns 0, or the error number of a failed write.
  int add(int64_t microseconds) {
    if (held_ < kOffsetWindow) {
      first_[held_++] = microseconds;
      return held_ == kOffsetWindow ? release_first() : 0;
    }
    return put(microseconds);
  }

  // Writes what is still held back; returns 0 or an error number.
  int finish() {
    if (held_ < kOffsetWindow) {
      const int error = release_first();
      if (error != 0) return error;
    }
    const int error = write_all(fd_, buffer_, buffered_);
    buffered_ = 0;
    return error;
  }

  int64_t offset() const { return offset_; }
  long count() const { return count_; }
  long below() const { return below_; }
  long above() const { return above_; }

 private:
  static constexpr int kOffsetWindow = 512;
  static constexpr int64_t kMedianSample = 64;

  int release_first() {
    if (held_ > 0) {
      int64_t sorted[kOffsetWindow];
      std::copy(first_, first_ + held_, sorted);
      std::nth_element(sorted, sorted + held_ / 2, sorted + held_);
      offset_ = std::max<int64_t>(0, sorted[held_ / 2] - kMedianSample);
    }
    for (int i = 0; i < held_; ++i) {
      const int error = put(first_[i]);
      if (error != 0) return error;
    }
    held_ = kOffsetWindow;
    return 0;
  }

  int put(int64_t microseconds) {
    const int64_t sample = microseconds - offset_;
    below_ += sample < 0;
    above_ += sample > 255;
    buffer_[buffered_++] = static_cast<unsigned char>(std::clamp<int64_t>(sample, 0, 255));
    ++count_;
    if (buffered_ < static_cast<int>(sizeof buffer_)) return 0;
    buffered_ = 0;
    return write_all(fd_, buffer_, sizeof buffer_);
  }

  const int fd_;
  int64_t first_[kOffsetWindow] = {};
  int held_ = 0;
  int64_t offset_ = 0;
  long count_ = 0;
  long below_ = 0;
  long above_ = 0;
  unsigned char buffer_[4096] = {};
  int buffered_ = 0;
};

// The sampler's hooks: the real sleep measurement, and standard output in
// place of the kernel's pool; each interval also goes to the samples, if
// asked for.
class block_writer final : public collector_hooks {
 public:
  block_writer(int blocks_wanted, interval_samples* samples)
      : blocks_wanted_(blocks_wanted), samples_(samples) {}

  // The wait for demand comes exactly once before every pair of
  // measurements: counting the calls counts the pairs.
  void wait_for_demand() override {
    if (pairs_in_block_ == 0) clock_gettime(CLOCK_MONOTONIC, &block_start_);
    ++pairs_in_block_;
  }

  double measure_interval() override {
    const double interval = measure_sleep_interval();
    if (samples_ != nullptr && samples_error_ == 0)
      samples_error_ = samples_->add(whole_microseconds(interval));
    return interval;
  }

  void judge_block(health_test first_alarm) override { first_alarm_ = first_alarm; }

  // entropy_bits is the daemon's credit; the estimate is shown beside it, so
  // that a block credited 0 still says what its bytes alone would have got.
  int hand_off(const unsigned char* block, int length, int entropy_bits) override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds =
        static_cast<double>(now.tv_sec - block_start_.tv_sec) +
        static_cast<double>(now.tv_nsec - block_start_.tv_nsec) / 1e9;
    write_error_ = write_all(STDOUT_FILENO, block, length);
    if (write_error_ != 0 || samples_error_ != 0) return -1;
    ++blocks_written_;
    // Every kept pair gave one bit, so the rest of the pairs were the equal
    // ones that the loop threw away.
    const long kept = 8L * length;
    const bool passed = first_alarm_ == health_test::none;
    fprintf(stderr,
            "block %d: estimate %d bits, health %s%s%s, credit %d bits, %.3f s, %ld pairs, "
            "%ld discarded\n",
            blocks_written_, estimate_entropy_bits(block, length), passed ? "passed" : "failed (",
            passed ? "" : health_test_name(first_alarm_), passed ? "" : ")", entropy_bits,
            seconds, pairs_in_block_, pairs_in_block_ - kept);
    pairs_in_block_ = 0;
    return blocks_written_ == blocks_wanted_ ? 1 : 0;
  }

  int close_device() override { return 0; }

  int write_error() const { return write_error_; }
  int samples_error() const { return samples_error_; }

 private:
  const int blocks_wanted_;
  interval_samples* const samples_;
  int samples_error_ = 0;
  health_test first_alarm_ = health_test::none;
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
  int next = 1;
  const char* samples_path = nullptr;
  if (argc > next + 1 && strcmp(argv[next], "--intervals") == 0 && argv[next + 1][0] != '\0') {
    samples_path = argv[next + 1];
    next += 2;
  }
  int blocks_wanted = 1;
  if (argc > next + 1 ||
      (argc == next + 1 && (blocks_wanted = parse_block_count(argv[next])) == 0)) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The blocks are binary: on a terminal they would only garble it.
  if (isatty(STDOUT_FILENO) == 1) {
    fputs("quorvend-sample: standard output is a terminal; send the blocks to a file or a "
          "pipe\n",
          stderr);
    return 2;
  }
  int samples_fd = -1;
  if (samples_path != nullptr &&
      (samples_fd = open(samples_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) == -1) {
    fprintf(stderr, "quorvend-sample: cannot open %s: %s\n", samples_path, strerror(errno));
    return 1;
  }

  // A reader that goes away should get the same clear message as any other
  // failed write, not a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
  // Sampled exactly as the daemon samples, fine slack included, and with
  // the processor kept out of deep idle, as the daemon keeps it while it
  // collects: the sampler never waits, so the request is held throughout.
  request_fine_timer_slack();
  cpu_latency_request latency;
  hold_cpu_latency_request(latency);

  interval_samples samples(samples_fd);
  block_writer writer(blocks_wanted, samples_fd == -1 ? nullptr : &samples);
  collect_blocks(writer);
  if (writer.write_error() != 0) {
    fprintf(stderr, "quorvend-sample: cannot write to standard output: %s\n",
            strerror(writer.write_error()));
    return 1;
  }
  if (samples_fd == -1) return 0;
  int samples_error = writer.samples_error();
  if (samples_error == 0) samples_error = samples.finish();
  if (close(samples_fd) == -1 && samples_error == 0) samples_error = errno;
  if (samples_error != 0) {
    fprintf(stderr, "quorvend-sample: cannot write to %s: %s\n", samples_path,
            strerror(samples_error));
    return 1;
  }
  fprintf(stderr,
          "intervals: %ld samples in %s, microseconds minus %lld, %ld clipped to 0, %ld to 255\n",
          samples.count(), samples_path, static_cast<long long>(samples.offset()), samples.below(),
          samples.above());
  return 0;
}

// quorvend-sample: the daemon's own sampling and block assembly, with the
// kernel left out, for looking at a platform's raw noise with standard tools
// before trusting it. Each finished block goes to standard output as it is;
// standard error gets one line per block with the daemon's estimate for it,
// the verdict of the health tests and the credit the daemon would give it,
// and beside them what its kept bits show: the shares of ones and of bits
// equal to the one before, and SP 800-90B's most-common-value and Markov
// estimates of them, so that the credit can be read against those.
// With --intervals it also writes every measured interval, one byte each, in
// the form that SP 800-90B assessment tools read; with --trace, as text in
// microseconds, in the form that quorvend-health-check reads.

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
#include <vector>

#include "bit_statistics.h"
#include "collector.h"
#include "cpu_latency.h"
#include "health_tests.h"
#include "jitter.h"
#include "timer_slack.h"

namespace {

const char kUsage[] = "usage: quorvend-sample [--intervals FILE] [--trace FILE] [BLOCKS]\n";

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

// Every measured interval as one 8-bit symbol, for the non-IID assessment of
// SP 800-90B (NIST's ea_non_iid reads such a file with 8 bits per symbol).
// Its estimators look only at which symbols are equal, never at their
// values, so the symbols need not be the intervals themselves: they are the
// ranks of the distinct whole-microsecond values of the whole run, 0 for the
// shortest. Where a run holds at most 256 distinct values (a tick clock,
// jiffies under -icount, a short run) each has its own symbol and the file
// says exactly what the intervals say. Where it holds more (a long run on a
// fine clock, with its tail of rare slow sleeps; a fine clock whose sleeps
// end on a coarse tick), neighbouring values share a symbol, in at most 256
// ranges of about equal counts, so that every value holding its share keeps
// its own; merging takes information away and never adds any, so the
// estimates can only come out lower. Nothing is clipped. The run is held in memory until the
// end, since the mapping needs all of it: 8 bytes per interval.
class interval_samples {
 public:
  explicit interval_samples(int fd) : fd_(fd) {}

  void add(int64_t microseconds) { values_.push_back(microseconds); }

  // Chooses the symbols and writes them; returns 0 or an error number.
  int finish() {
    std::vector<int64_t> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    // The smallest value of each symbol, ascending.
    std::vector<int64_t> starts;
    const size_t total = sorted.size();
    size_t distinct = 0;
    for (size_t i = 0; i < total; ++i) distinct += i == 0 || sorted[i] != sorted[i - 1];
    distinct_ = static_cast<long>(distinct);
    size_t placed = 0;
    for (size_t i = 0; i < total;) {
      size_t next = i;
      while (next < total && sorted[next] == sorted[i]) ++next;
      // A new symbol for every value while they fit; otherwise one when the
      // current symbol holds its share of what is left.
      const size_t symbols_left = 256 - starts.size();
      const bool opens =
          starts.empty() || distinct <= 256 ||
          (symbols_left > 0 && (i - placed) * symbols_left >= total - placed);
      if (opens) {
        starts.push_back(sorted[i]);
        placed = i;
      }
      i = next;
    }
    symbols_ = static_cast<long>(starts.size());
    if (!sorted.empty()) {
      shortest_ = sorted.front();
      longest_ = sorted.back();
    }
    unsigned char buffer[4096];
    size_t buffered = 0;
    for (int64_t value : values_) {
      const auto at = std::upper_bound(starts.begin(), starts.end(), value) - starts.begin();
      buffer[buffered++] = static_cast<unsigned char>(at - 1);
      if (buffered < sizeof buffer) continue;
      const int error = write_all(fd_, buffer, static_cast<int>(buffered));
      if (error != 0) return error;
      buffered = 0;
    }
    return write_all(fd_, buffer, static_cast<int>(buffered));
  }

  long count() const { return static_cast<long>(values_.size()); }
  long distinct() const { return distinct_; }
  long symbols() const { return symbols_; }
  int64_t shortest() const { return shortest_; }
  int64_t longest() const { return longest_; }

 private:
  const int fd_;
  std::vector<int64_t> values_;
  long distinct_ = 0;
  long symbols_ = 0;
  int64_t shortest_ = 0;
  int64_t longest_ = 0;
};

// Every measured interval as text, one per line, in microseconds with the
// fraction the loop measured: the difference of the two clock readings,
// times 10^6, in the 17 significant digits that give back the same double.
// It keeps everything the loop decided on: quorvend-health-check reads it and
// keeps the same bits, and its whole microseconds are those of the tests.
class interval_trace {
 public:
  explicit interval_trace(FILE* file) : file_(file) {}
  void add(double interval_seconds) {
    if (fprintf(file_, "%.17g\n", interval_seconds * 1e6) < 0 && error_ == 0) error_ = errno;
  }
  int error() const { return error_; }

 private:
  FILE* const file_;
  int error_ = 0;
};

// The sampler's hooks: the real sleep measurement, and standard output in
// place of the kernel's pool; each interval also goes to the samples, if
// asked for.
class block_writer final : public collector_hooks {
 public:
  block_writer(int blocks_wanted, interval_samples* samples, interval_trace* trace)
      : blocks_wanted_(blocks_wanted), samples_(samples), trace_(trace) {}

  // The wait for demand comes before every pair of measurements, so the
  // first one of a block starts its time.
  void wait_for_demand() override {
    if (block_started_) return;
    clock_gettime(CLOCK_MONOTONIC, &block_start_);
    block_started_ = true;
  }

  double measure_interval() override {
    const double interval = measure_sleep_interval();
    if (samples_ != nullptr) samples_->add(whole_microseconds(interval));
    if (trace_ != nullptr) trace_->add(interval);
    return interval;
  }

  // The estimate is shown beside the credit, so that a block credited 0
  // still says what its bytes alone would have got.
  after_hand_off hand_off(const finished_block& block) override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    block_started_ = false;
    const double seconds =
        static_cast<double>(now.tv_sec - block_start_.tv_sec) +
        static_cast<double>(now.tv_nsec - block_start_.tv_nsec) / 1e9;
    write_error_ =
        write_all(STDOUT_FILENO, block.bytes.data(), static_cast<int>(block.bytes.size()));
    if (write_error_ != 0 || (trace_ != nullptr && trace_->error() != 0))
      return after_hand_off::stop;
    ++blocks_written_;
    const bool passed = block.first_alarm == health_test::none;
    const std::vector<unsigned char> bits = unpack_bits(block.bytes.data(), block.bytes.size());
    fprintf(stderr,
            "block %d: estimate %d bits, health %s%s%s, credit %d bits, %.3f s, %lld pairs, "
            "%lld discarded, ones %.3f, repeats %.3f, most common value %.3f bits a bit, "
            "Markov %.3f bits a bit\n",
            blocks_written_, block.estimate, passed ? "passed" : "failed (",
            passed ? "" : health_test_name(block.first_alarm), passed ? "" : ")", block.credit(),
            seconds, static_cast<long long>(block.pairs), static_cast<long long>(block.discarded),
            share_of_ones(bits), share_of_repeats(bits), most_common_value_estimate(bits),
            markov_estimate(bits));
    return blocks_written_ == blocks_wanted_ ? after_hand_off::stop : after_hand_off::go_on;
  }

  int write_error() const { return write_error_; }

 private:
  const int blocks_wanted_;
  interval_samples* const samples_;
  interval_trace* const trace_;
  int blocks_written_ = 0;
  bool block_started_ = false;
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
  const char* trace_path = nullptr;
  // Each option at most once, in either order, before the count.
  for (;;) {
    const char** path = nullptr;
    if (argc > next + 1 && strcmp(argv[next], "--intervals") == 0) path = &samples_path;
    if (argc > next + 1 && strcmp(argv[next], "--trace") == 0) path = &trace_path;
    if (path == nullptr || *path != nullptr || argv[next + 1][0] == '\0') break;
    *path = argv[next + 1];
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
  FILE* trace_file = nullptr;
  if (trace_path != nullptr && (trace_file = fopen(trace_path, "we")) == nullptr) {
    fprintf(stderr, "quorvend-sample: cannot open %s: %s\n", trace_path, strerror(errno));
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
  interval_trace trace(trace_file);
  block_writer writer(blocks_wanted, samples_fd == -1 ? nullptr : &samples,
                      trace_file == nullptr ? nullptr : &trace);
  collect_blocks(writer);
  if (writer.write_error() != 0) {
    fprintf(stderr, "quorvend-sample: cannot write to standard output: %s\n",
            strerror(writer.write_error()));
    return 1;
  }
  if (trace_file != nullptr) {
    int error = trace.error();
    if (fflush(trace_file) != 0 && error == 0) error = errno;
    if (fclose(trace_file) != 0 && error == 0) error = errno;
    if (error != 0) {
      fprintf(stderr, "quorvend-sample: cannot write to %s: %s\n", trace_path, strerror(error));
      return 1;
    }
  }
  if (samples_fd == -1) return 0;
  int samples_error = samples.finish();
  if (close(samples_fd) == -1 && samples_error == 0) samples_error = errno;
  if (samples_error != 0) {
    fprintf(stderr, "quorvend-sample: cannot write to %s: %s\n", samples_path,
            strerror(samples_error));
    return 1;
  }
  fprintf(stderr,
          "intervals: %ld samples in %s, %ld distinct values from %lld to %lld us, in %ld "
          "symbols\n",
          samples.count(), samples_path, samples.distinct(),
          static_cast<long long>(samples.shortest()), static_cast<long long>(samples.longest()),
          samples.symbols());
  return 0;
}

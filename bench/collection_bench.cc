// quorvend-bench: how fast the real collection code fills a block, what it
// costs, how much memory the real daemon holds, and what standard tests and
// four SP 800-90B estimators make of the bits, beside the daemon's own credit,
// whether the health tests raise false alarms on this machine's clock, and
// how the kept bits fare quiet, beside one busy loop and with every core busy.
//
// Every collection run is a fresh child process that calls collect_blocks and
// measure_sleep_interval for one block, so that its timer slack, CPU time and
// context switches are its own. The floor of a run is the time its kept and
// discarded pairs would take if every sleep lasted exactly 100 microseconds:
// 20,000 x 200 us / (1 - discard fraction).
//
// The latency request that the daemon holds while it collects (a request of
// 0 us on /dev/cpu_dma_latency, which keeps the processors out of deep idle)
// is measured in interleaved rounds: in each, one block without it and one
// with it, in alternating order, so that a drift of the machine's load falls
// on both alike; the ratios of the two are per round.
//
// Usage: quorvend-bench [--runs N] [--blocks K] [--intervals M] [--static PATH]
//                       [--latency-only] [--condition-blocks B] [--conditions-only]
//   --runs N       collection runs per condition, and rounds of the latency
//                  comparison (default 5)
//   --blocks K     blocks from quorvend-sample for the noise report (default 10)
//   --intervals M  live intervals for the health tests' false alarms, idle and
//                  with all other cores busy (default 1,000,000)
//   --static PATH  the statically linked daemon (default: the static preset's build)
//   --latency-only only the latency comparison and its false-alarm runs
//   --condition-blocks B  blocks per load condition for the health tests by
//                  load: quiet, one busy loop on the sampler's core, a busy
//                  loop on every core (default 8)
//   --conditions-only     only those three lines

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "block_line.h"
#include "collector.h"
#include "cpu_latency.h"
#include "health_counts.h"
#include "health_tests.h"
#include "jitter.h"
#include "launch.h"
#include "noise_statistics.h"
#include "real_daemon.h"
#include "timer_slack.h"

namespace {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// --- The machine's own load, so that every figure says what it ran beside.

struct cpu_counters {
  unsigned long long busy = 0, total = 0;
};

cpu_counters read_cpu_counters() {
  cpu_counters c;
  unsigned long long v[10] = {};
  const std::string stat = read_file("/proc/stat");
  if (sscanf(stat.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
             &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) < 4)
    return c;
  // Guest time is already inside user time; idle and I/O wait are not busy.
  for (int i = 0; i < 8; ++i) c.total += v[i];
  c.busy = c.total - v[3] - v[4];
  return c;
}

std::string load_average() {
  std::string line = read_file("/proc/loadavg");
  const auto end = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
  return end == std::string::npos ? line : line.substr(0, end);
}

// Says how busy the machine was between its construction and report().
class load_window {
 public:
  load_window() : before_(read_cpu_counters()) {
    printf("   load average before: %s\n", load_average().c_str());
  }
  void report() const {
    const cpu_counters after = read_cpu_counters();
    const double total = static_cast<double>(after.total - before_.total);
    printf("   machine busy meanwhile: %.0f %% of all cores; load average after: %s\n",
           total > 0 ? 100.0 * static_cast<double>(after.busy - before_.busy) / total : 0.0,
           load_average().c_str());
  }

 private:
  cpu_counters before_;
};

// --- One collection run in a child process.

// Far beyond a block's time even on a slow, loaded machine: a run that takes
// longer is stuck, and is ended.
const int kRunLimitSeconds = 600;

enum class slack { fine, kernel_default };

struct run_record {
  double seconds = 0;
  double interval_sum = 0;
  long intervals = 0;
  long pairs = 0;
  int credit = 0;
  // SP 800-90B estimates of the raw intervals, discarded pairs included:
  // most common value per interval (whole microseconds modulo 256, which
  // loses nothing of a band far narrower than 256 us), and Markov of the
  // lowest bit of each interval's whole microseconds.
  double interval_mcv = 0;
  double interval_markov = 0;
  unsigned char block[2500] = {};
};

// The child's hooks: the real sleep measurement, one block, and the figures
// of that block recorded for the parent.
class one_block_recorder final : public collector_hooks {
 public:
  void wait_for_demand() override {
    if (started_) return;
    start_ = monotonic_seconds();
    started_ = true;
  }
  double measure_interval() override {
    const double interval = measure_sleep_interval();
    record.interval_sum += interval;
    ++record.intervals;
    // Reserved ahead, so that the vectors do not allocate while measuring.
    const int64_t microseconds = whole_microseconds(interval);
    if (interval_symbols_.size() < interval_symbols_.capacity()) {
      interval_symbols_.push_back(static_cast<unsigned char>(microseconds & 0xff));
      interval_low_bits_.push_back(static_cast<unsigned char>(microseconds & 1));
    }
    return interval;
  }
  after_hand_off hand_off(const finished_block& block) override {
    record.seconds = monotonic_seconds() - start_;
    record.interval_mcv = most_common_value_estimate(interval_symbols_);
    record.interval_markov = markov_estimate(interval_low_bits_);
    memcpy(record.block, block.bytes.data(), sizeof record.block);
    record.pairs = static_cast<long>(block.pairs);
    record.credit = block.credit();
    return after_hand_off::stop;  // one block per run
  }

  run_record record;

 private:
  bool started_ = false;
  double start_ = 0;
  std::vector<unsigned char> interval_symbols_ = reserved(200000);
  std::vector<unsigned char> interval_low_bits_ = reserved(200000);

  static std::vector<unsigned char> reserved(size_t size) {
    std::vector<unsigned char> v;
    v.reserve(size);
    return v;
  }
};

struct run_figures {
  double seconds, floor, ratio, interval_us, discard, ones, kept_bits_per_second, cpu_seconds,
      voluntary_switches, most_common_value, markov, lag_one, credit_per_byte;
  double interval_mcv = 0, interval_markov = 0;
};

enum class latency { free, held };

bool collect_one_block(slack how, run_figures* figures, latency request = latency::free) {
  int channel[2];
  if (pipe(channel) == -1) return false;
  const pid_t child = start_child({}, [&] {
    close(channel[0]);
    if (how == slack::fine) {
      if (request_fine_timer_slack() != 0) return 1;
    } else if (prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL) != 0) {
      return 1;
    }
    cpu_latency_request held;
    if (request == latency::held && hold_cpu_latency_request(held) != 0) return 1;
    one_block_recorder recorder;
    collect_blocks(recorder);
    const char* data = reinterpret_cast<const char*>(&recorder.record);
    size_t left = sizeof recorder.record;
    while (left > 0) {
      const ssize_t written = write(channel[1], data, left);
      if (written <= 0) return 1;
      data += written;
      left -= static_cast<size_t>(written);
    }
    return 0;
  });
  close(channel[1]);
  if (child == -1) {
    close(channel[0]);
    return false;
  }
  run_record record;
  char* data = reinterpret_cast<char*>(&record);
  size_t got = 0;
  while (got < sizeof record) {
    const ssize_t size = read(channel[0], data + got, sizeof record - got);
    if (size <= 0) break;
    got += static_cast<size_t>(size);
  }
  close(channel[0]);
  rusage usage{};
  if (exit_code(wait_for_exit(child, kRunLimitSeconds, &usage)) != 0 || got != sizeof record)
    return false;

  const long kept = 20000;
  const std::vector<unsigned char> bits = unpack_bits(record.block, sizeof record.block);
  figures->seconds = record.seconds;
  figures->discard = static_cast<double>(record.pairs - kept) / static_cast<double>(record.pairs);
  figures->floor = 20000 * 200e-6 / (1 - figures->discard);
  figures->ratio = figures->seconds / figures->floor;
  figures->interval_us = record.interval_sum / static_cast<double>(record.intervals) * 1e6;
  figures->ones = share_of_ones(bits);
  figures->kept_bits_per_second = kept / record.seconds;
  figures->cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  figures->voluntary_switches = static_cast<double>(usage.ru_nvcsw);
  figures->most_common_value = most_common_value_estimate(bits);
  figures->markov = markov_estimate(bits);
  figures->lag_one = lag_one_correlation(bits);
  figures->credit_per_byte = record.credit / 2500.0;
  figures->interval_mcv = record.interval_mcv;
  figures->interval_markov = record.interval_markov;
  return true;
}

void print_figures(const char* label, const run_figures& f) {
  printf("%-6s %7.3f %7.3f %6.3f %8.1f %7.2f %6.2f %8.0f %7.3f %8.0f %7.3f %7.3f %7.3f %6.3f\n",
         label, f.seconds, f.floor, f.ratio, f.interval_us, f.discard * 100, f.ones * 100,
         f.kept_bits_per_second, f.cpu_seconds, f.voluntary_switches, f.most_common_value,
         f.markov, f.lag_one, f.credit_per_byte);
}

void pin_to_first_core() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// count busy loops, each a process of its own, to see the figures under load.
std::vector<pid_t> spin(long count, bool on_first_core) {
  std::vector<pid_t> spinners;
  for (long i = 0; i < count; ++i) {
    const pid_t spinner = start_child({}, [on_first_core]() -> int {
      if (on_first_core) pin_to_first_core();
      volatile unsigned long turns = 0;
      for (;;) turns = turns + 1;
    });
    if (spinner > 0) spinners.push_back(spinner);
  }
  return spinners;
}

// A busy loop on every core but one.
std::vector<pid_t> occupy_other_cores() { return spin(sysconf(_SC_NPROCESSORS_ONLN) - 1, false); }

void release_cores(const std::vector<pid_t>& spinners) {
  for (pid_t spinner : spinners) kill(spinner, SIGKILL);
  for (pid_t spinner : spinners) waitpid(spinner, nullptr, 0);
}

// Runs the condition and returns the median seconds per block (0 if no run
// succeeded).
double run_condition(const char* title, slack how, bool busy, int runs) {
  printf("\n== %s\n", title);
  const std::vector<pid_t> spinners = busy ? occupy_other_cores() : std::vector<pid_t>{};
  if (busy) printf("   %zu spinning processes on the other cores\n", spinners.size());
  const load_window load;
  printf("%-6s %7s %7s %6s %8s %7s %6s %8s %7s %8s %7s %7s %7s %6s\n", "run", "s/block", "floor",
         "ratio", "intv us", "disc %", "ones %", "bits/s", "CPU s", "vol cs", "MCV", "Markov",
         "lag-1", "credit");
  std::vector<run_figures> all;
  for (int i = 0; i < runs; ++i) {
    run_figures f{};
    char label[16];
    snprintf(label, sizeof label, "%d", i + 1);
    if (!collect_one_block(how, &f)) {
      printf("%-6s failed\n", label);
      continue;
    }
    print_figures(label, f);
    all.push_back(f);
  }
  release_cores(spinners);
  if (all.empty()) {
    load.report();
    return 0.0;
  }
  const auto med = [&](double run_figures::*field) {
    std::vector<double> values;
    for (const auto& f : all) values.push_back(f.*field);
    return median(values);
  };
  const run_figures m = {med(&run_figures::seconds), med(&run_figures::floor),
                         med(&run_figures::ratio), med(&run_figures::interval_us),
                         med(&run_figures::discard), med(&run_figures::ones),
                         med(&run_figures::kept_bits_per_second), med(&run_figures::cpu_seconds),
                         med(&run_figures::voluntary_switches),
                         med(&run_figures::most_common_value), med(&run_figures::markov),
                         med(&run_figures::lag_one), med(&run_figures::credit_per_byte)};
  print_figures("median", m);
  load.report();
  return m.seconds;
}

// --- The latency request, side by side.

std::string median_and_spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[128];
  const std::string f = std::string(format) + " (" + format + " to " + format + ")";
  snprintf(text, sizeof text, f.c_str(), median(values), values.front(), values.back());
  return text;
}

// A block's assessed entropy: the smaller of the two SP 800-90B estimates
// per kept bit, times its 20,000 bits.
double assessed_bits(const run_figures& f) {
  return 20000 * std::min(f.most_common_value, f.markov);
}

// Interleaved rounds of one block without and one with the request; prints
// every round and, per figure, the median and range of each side and of the
// per-round ratio held / free.
void latency_rounds(const char* title, bool busy, int rounds) {
  printf("\n== Latency request of 0 us on /dev/cpu_dma_latency, timer slack 1 ns, %s\n", title);
  // Tried here first, so that a refusal is reported once, on this
  // process's standard error, and the rounds are skipped.
  fflush(stdout);
  cpu_latency_request trial;
  if (hold_cpu_latency_request(trial) != 0) {
    printf("   skipped: the request cannot be made here\n");
    return;
  }
  release_cpu_latency_request(trial);
  printf("   cpuidle driver: %s", read_file("/sys/devices/system/cpu/cpuidle/current_driver").c_str());
  const std::vector<pid_t> spinners = busy ? occupy_other_cores() : std::vector<pid_t>{};
  if (busy) printf("   %zu spinning processes on the other cores\n", spinners.size());
  const load_window load;
  printf("%-10s %7s %7s %8s %7s %7s %7s %7s %7s %7s\n", "round", "s/block", "ratio", "intv us",
         "disc %", "CPU s", "MCV", "Markov", "iv MCV", "iv Mkv");
  std::vector<run_figures> free_runs, held_runs;
  std::vector<double> block_ratio, sleep_ratio;
  for (int round = 1; round <= rounds; ++round) {
    run_figures f{}, h{};
    // Alternating order: a drift in the load falls on both sides alike.
    const bool held_first = round % 2 == 0;
    const bool ok = held_first ? collect_one_block(slack::fine, &h, latency::held) &&
                                     collect_one_block(slack::fine, &f, latency::free)
                               : collect_one_block(slack::fine, &f, latency::free) &&
                                     collect_one_block(slack::fine, &h, latency::held);
    if (!ok) {
      printf("%-10d failed\n", round);
      continue;
    }
    free_runs.push_back(f);
    held_runs.push_back(h);
    block_ratio.push_back(h.seconds / f.seconds);
    sleep_ratio.push_back(h.interval_us / f.interval_us);
    for (const auto* side : {&f, &h}) {
      char label[16];
      snprintf(label, sizeof label, "%d %s", round, side == &f ? "free" : "held");
      printf("%-10s %7.3f %7s %8.1f %7.2f %7.3f %7.4f %7.4f %7.4f %7.4f\n", label, side->seconds,
             side == &f ? "" : std::to_string(h.seconds / f.seconds).substr(0, 5).c_str(),
             side->interval_us, side->discard * 100, side->cpu_seconds, side->most_common_value,
             side->markov, side->interval_mcv, side->interval_markov);
    }
  }
  release_cores(spinners);
  load.report();
  if (free_runs.empty()) return;
  const auto column = [](const std::vector<run_figures>& runs, auto value) {
    std::vector<double> values;
    for (const auto& f : runs) values.push_back(value(f));
    return values;
  };
  const auto row = [&](const char* label, auto value, const char* format) {
    printf("   %-36s %-30s %-30s\n", label,
           median_and_spread(column(free_runs, value), format).c_str(),
           median_and_spread(column(held_runs, value), format).c_str());
  };
  printf("   %-36s %-30s %-30s\n", "median (min to max) of each side", "without the request",
         "with the request");
  row("seconds per block", [](const run_figures& f) { return f.seconds; }, "%.3f");
  row("microseconds per sleep", [](const run_figures& f) { return f.interval_us; }, "%.1f");
  row("sleep / 100 us", [](const run_figures& f) { return f.interval_us / 100; }, "%.3f");
  row("discarded pairs (%)", [](const run_figures& f) { return f.discard * 100; }, "%.2f");
  row("CPU seconds per block", [](const run_figures& f) { return f.cpu_seconds; }, "%.3f");
  row("MCV, kept bits (bits/bit)", [](const run_figures& f) { return f.most_common_value; },
      "%.4f");
  row("Markov, kept bits (bits/bit)", [](const run_figures& f) { return f.markov; }, "%.4f");
  row("MCV, raw intervals (bits/interval)", [](const run_figures& f) { return f.interval_mcv; },
      "%.3f");
  row("Markov, intervals' low bit (bits)", [](const run_figures& f) { return f.interval_markov; },
      "%.4f");
  row("assessed entropy per block (bits)", assessed_bits, "%.0f");
  row("the daemon's credit per block (bits)",
      [](const run_figures& f) { return f.credit_per_byte * 2500; }, "%.0f");
  printf("   ratio with / without the request, per round: time per block %s, time per sleep %s\n",
         median_and_spread(block_ratio, "%.3f").c_str(),
         median_and_spread(sleep_ratio, "%.3f").c_str());
  double lowest = 1e9;
  for (const auto& h : held_runs) lowest = std::min(lowest, assessed_bits(h));
  printf("   lowest assessed entropy of a block with the request: %.0f bits (%.0f x the 256 the "
         "kernel takes)\n",
         lowest, lowest / 256);
}

// --- The real daemon's memory.

long status_kilobytes(const std::string& status, const char* key) {
  const auto at = status.find(key);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(key));
}

void measure_daemon(const char* name, const std::string& path, double collect_seconds,
                    const std::string& scratch) {
  printf("%-8s ", name);
  if (access(path.c_str(), X_OK) != 0) {
    printf("not built (%s)\n", path.c_str());
    return;
  }
  if (geteuid() != 0) {
    printf("skipped: running the daemon's loop needs root\n");
    return;
  }
  const std::string err_path = scratch + "/daemon-" + name + ".err";
  // On /dev/urandom the daemon runs its loop as on a starved machine; the
  // stand-in pool takes its blocks.
  entropy_pool_stand_in pool;
  const pid_t foreground = start_daemon(
      {.binary = path, .devices = {random_stand_in::urandom}, .pool = &pool},
      {"/dev/null", err_path});
  int status = wait_for_exit(foreground, 30);
  if (exit_code(status) != 0) {
    printf("did not start (%s%s)\n", describe_status(status).c_str(),
           exit_code(status) == kDevicesNotSetUp ? ": no private /dev, which needs root" : "");
    return;
  }
  const pid_t daemon = detached_child(foreground);
  if (daemon == -1) {
    printf("background process not found\n");
    return;
  }
  const std::string proc = "/proc/" + std::to_string(daemon);
  const double start = monotonic_seconds();
  // Long enough for at least one block and its hand-off, which allocates.
  usleep(static_cast<useconds_t>(collect_seconds * 1e6));
  const std::string state = read_file(proc + "/status");
  const std::string rollup = read_file(proc + "/smaps_rollup");
  const std::string stat = read_file(proc + "/stat");
  const double elapsed = monotonic_seconds() - start;
  unsigned long user = 0, system = 0;
  const auto fields = stat.rfind(')');
  if (fields != std::string::npos)
    sscanf(stat.c_str() + fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
           &system);
  const bool alive = waitpid(daemon, &status, WNOHANG) == 0;
  if (alive) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
  if (!alive || state.empty()) {
    printf("ended early: %s\n", read_file(err_path).c_str());
    return;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Rss counts every library page mapped, though other processes share
  // them; Pss divides shared pages among their users.
  printf("VmHWM %5ld kB  VmRSS %5ld kB  (RssAnon %4ld kB, RssFile %4ld kB)  Pss %5ld kB  "
         "CPU %.3f s in %.1f s of collecting\n",
         status_kilobytes(state, "VmHWM:"), status_kilobytes(state, "VmRSS:"),
         status_kilobytes(state, "RssAnon:"), status_kilobytes(state, "RssFile:"),
         status_kilobytes(rollup, "Pss:"),
         static_cast<double>(user + system) / ticks, elapsed);
  const std::string errors = read_file(err_path);
  if (!errors.empty()) printf("         its standard error: %s", errors.c_str());
}

// --- The noise report.

bool installed(const char* tool) {
  const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}

void print_command_output(const std::string& command, const char* skip_prefix) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (skip_prefix != nullptr && strncmp(line, skip_prefix, strlen(skip_prefix)) != 0) continue;
    if (line[0] == '\n') continue;
    printf("   %s", line);
  }
  pclose(pipe);
}

void noise_report(int blocks, const std::string& scratch) {
  printf("\n== Noise: %d blocks from quorvend-sample\n", blocks);
  const load_window load;
  const std::string data = scratch + "/blocks.bin";
  const std::string lines = scratch + "/blocks.err";
  entropy_pool_stand_in pool;
  const pid_t sampler = start_daemon(
      {.binary = QUORVEND_SAMPLE_BINARY, .args = {std::to_string(blocks)}, .pool = &pool},
      {data, lines});
  rusage usage{};
  const int status = wait_for_exit(sampler, kRunLimitSeconds * blocks, &usage);
  load.report();
  const std::string bytes = read_file(data);
  if (exit_code(status) != 0 || bytes.size() != static_cast<size_t>(blocks) * 2500) {
    printf("   quorvend-sample failed (%s): %s\n", describe_status(status).c_str(),
           read_file(lines).c_str());
    return;
  }

  long estimated = 0, credited = 0, pairs = 0, discarded = 0;
  int passed = 0;
  std::string failures;
  double seconds = 0;
  const std::string per_block = read_file(lines);
  for (const block_line& block : block_lines(per_block)) {
    estimated += block.estimate;
    credited += block.credit;
    seconds += block.seconds;
    pairs += block.pairs;
    discarded += block.discarded;
    if (block.passed()) {
      ++passed;
    } else {
      failures += std::string(failures.empty() ? "" : ", ") + "block " +
                  std::to_string(block.number) + " " + block.health;
    }
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("   %.3f s per block, %.2f %% of pairs discarded, CPU %.3f s per block\n",
         seconds / blocks, 100.0 * static_cast<double>(discarded) / static_cast<double>(pairs),
         cpu / blocks);

  const auto bits = unpack_bits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const double per_bit_estimate =
      static_cast<double>(estimated) / static_cast<double>(bits.size());
  const double per_bit_credit = static_cast<double>(credited) / static_cast<double>(bits.size());
  const double mcv = most_common_value_estimate(bits);
  const double markov = markov_estimate(bits);
  printf("   over all %zu kept bits: %.2f %% ones, lag-1 correlation %.4f\n", bits.size(),
         100 * share_of_ones(bits), lag_one_correlation(bits));
  printf("   %-44s %8s %10s\n", "min-entropy", "bits/bit", "bits/byte");
  printf("   %-44s %8.4f %10.3f\n", "SP 800-90B most common value (6.3.1)", mcv, 8 * mcv);
  printf("   %-44s %8.4f %10.3f\n", "SP 800-90B Markov (6.3.3)", markov, 8 * markov);
  const double t_tuple = t_tuple_estimate(bits);
  const double repeated = longest_repeated_substring_estimate(bits);
  printf("   %-44s %8.4f %10.3f\n", "SP 800-90B t-tuple (6.3.5)", t_tuple, 8 * t_tuple);
  printf("   %-44s %8.4f %10.3f\n", "SP 800-90B longest repeated substring (6.3.6)", repeated,
         8 * repeated);
  printf("   %-44s %8.4f %10.3f\n", "the daemon's estimate (Shannon, byte counts)",
         per_bit_estimate, 8 * per_bit_estimate);
  printf("   %-44s %8.4f %10.3f\n", "the daemon's credit (0 for a failed block)", per_bit_credit,
         8 * per_bit_credit);
  printf("   health tests: %d of %d blocks passed%s%s\n", passed, blocks,
         failures.empty() ? "" : "; failed: ", failures.c_str());

  // Each block is exactly one of FIPS 140-2's 20,000-bit test blocks.
  if (installed("rngtest")) {
    printf("   rngtest (FIPS 140-2; it holds back the first 32 bits to start its\n"
           "   continuous test, so it judges %d of the %d blocks):\n", blocks - 1, blocks);
    print_command_output("rngtest < " + data + " 2>&1", "rngtest: ");
  } else {
    printf("   rngtest not installed (apt-get install rng-tools5)\n");
  }
  if (installed("ent")) {
    printf("   ent:\n");
    print_command_output("ent " + data, nullptr);
  } else {
    printf("   ent not installed (apt-get install ent)\n");
  }
}

// --- False alarms of the health tests on this machine's clock.

// Runs the health tests, as the daemon runs them, over `intervals` live
// measurements in a child with the daemon's slack, and prints each test's
// tallies: on a clock with jitter every count of alarms should be 0.
void false_alarm_run(const char* title, bool busy, long intervals,
                     latency request = latency::free) {
  printf("\n== Health tests over %ld live intervals, timer slack 1 ns, %s%s\n", intervals, title,
         request == latency::held ? ", latency request held" : "");
  const std::vector<pid_t> spinners = busy ? occupy_other_cores() : std::vector<pid_t>{};
  if (busy) printf("   %zu spinning processes on the other cores\n", spinners.size());
  const load_window load;
  const pid_t child = start_child({}, [&] {
    if (request_fine_timer_slack() != 0) return 1;
    cpu_latency_request held;
    if (request == latency::held && hold_cpu_latency_request(held) != 0) return 1;
    health_counts counts;
    const double start = monotonic_seconds();
    for (long i = 0; i < intervals; ++i)
      counts.observe(measure_sleep_interval() * 1e6);
    const double seconds = monotonic_seconds() - start;
    counts.finish();
    counts.print(stdout, "   ");
    printf("   %.1f s, %.1f us per interval; alarms in all: %ld\n", seconds,
           seconds / static_cast<double>(intervals) * 1e6, counts.alarms());
    return fflush(stdout) == 0 ? 0 : 1;
  });
  // Each interval is a sleep of about 100 us: a run that takes ten times
  // that per interval is stuck.
  const int status = wait_for_exit(child, kRunLimitSeconds + static_cast<int>(intervals / 1000));
  release_cores(spinners);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    printf("   failed (%s)\n", describe_status(status).c_str());
  load.report();
}

// --- The kept bits' health under load.

enum class load { quiet, one_core_shared, every_core_busy };

// One line per condition: quorvend-sample's blocks, how many failed and by
// which test first, what they were credited and how long it took until the
// first credit, each test's alarms over the run, and four SP 800-90B
// estimates over all the kept bits, which the trace gives exactly.
void kept_bits_condition(const char* title, load how, int blocks, const std::string& scratch) {
  const std::string trace_path = scratch + "/condition.trace";
  const std::string lines_path = scratch + "/condition.err";
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const std::vector<pid_t> spinners = how == load::every_core_busy   ? spin(cores, false)
                                      : how == load::one_core_shared ? spin(1, true)
                                                                     : std::vector<pid_t>{};
  const cpu_counters before = read_cpu_counters();
  entropy_pool_stand_in pool;
  const pid_t sampler = start_daemon(
      {.binary = QUORVEND_SAMPLE_BINARY,
       .args = {"--trace", trace_path, std::to_string(blocks)},
       .pool = &pool,
       .prepare =
           [how] {
             if (how == load::one_core_shared) pin_to_first_core();
             return 0;
           }},
      {"/dev/null", lines_path});
  const int status = wait_for_exit(sampler, kRunLimitSeconds * blocks);
  const cpu_counters after = read_cpu_counters();
  release_cores(spinners);
  const double total = static_cast<double>(after.total - before.total);
  const double busy =
      total > 0 ? 100.0 * static_cast<double>(after.busy - before.busy) / total : 0.0;
  if (exit_code(status) != 0) {
    printf("%-18s quorvend-sample failed (status %d)\n", title, status);
    return;
  }

  int failed = 0, first_pass = 0;
  long credit = 0, estimate = 0;
  double seconds = 0, until_first_credit = 0;
  const std::string per_block = read_file(lines_path);
  for (const block_line& block : block_lines(per_block)) {
    seconds += block.seconds;
    estimate += block.estimate;
    credit += block.credit;
    if (!block.passed()) ++failed;
    if (block.passed() && first_pass == 0) {
      first_pass = block.number;
      until_first_credit = seconds;
    }
  }

  health_counts counts;
  std::vector<unsigned char> bits;
  FILE* trace = fopen(trace_path.c_str(), "r");
  double first = 0, microseconds = 0;
  for (long i = 0; trace != nullptr && fscanf(trace, "%lf", &microseconds) == 1; ++i) {
    counts.observe(microseconds);
    if (i % 2 == 0) {
      first = microseconds;
    } else if (first != microseconds) {
      bits.push_back(first > microseconds);
    }
  }
  if (trace != nullptr) fclose(trace);
  counts.finish();
  std::string alarms;
  for (int t = 1; t <= static_cast<int>(kLastHealthTest); ++t)
    alarms += (t > 1 ? " " : "") + std::to_string(counts.alarms(static_cast<health_test>(t)));
  char first_credit[32] = "never";
  if (first_pass > 0)
    snprintf(first_credit, sizeof first_credit, "%.1f s (block %d)", until_first_credit,
             first_pass);
  printf("%-18s %3.0f %% %3d %3d  %-22s %8ld %8ld  %-18s %6.3f %6.3f %6.3f %6.3f\n", title, busy,
         blocks, failed, alarms.c_str(), estimate, credit, first_credit,
         most_common_value_estimate(bits), markov_estimate(bits), t_tuple_estimate(bits),
         longest_repeated_substring_estimate(bits));
  fflush(stdout);
}

void kept_bits_report(int blocks, const std::string& scratch) {
  printf("\n== The health tests by load: %d blocks of quorvend-sample per condition\n", blocks);
  printf("columns: the condition; all cores' busy share meanwhile; blocks; blocks that failed;\n"
         "alarms of each test over the run (repetition count, adaptive proportion, clock\n"
         "jitter, clock grid, bit repetition count, bit adaptive proportion, bit serial\n"
         "correlation); the blocks'\n"
         "estimates and credit in bits; time until the first credited block; SP 800-90B\n"
         "most common value, Markov, t-tuple and longest repeated substring estimates over\n"
         "all kept bits, in bits per bit\n");
  printf("%-18s %5s %3s %3s  %-22s %8s %8s  %-18s %6s %6s %6s %6s\n", "condition", "busy",
         "blk", "bad", "alarms by test", "estimate", "credit", "first credit", "MCV", "Markov",
         "t-tup", "LRS");
  kept_bits_condition("quiet", load::quiet, blocks, scratch);
  kept_bits_condition("one core shared", load::one_core_shared, blocks, scratch);
  kept_bits_condition("every core busy", load::every_core_busy, blocks, scratch);
}

int usage_error() {
  fputs("usage: quorvend-bench [--runs N] [--blocks K] [--intervals M] [--static PATH] "
        "[--latency-only] [--condition-blocks B] [--conditions-only]\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing it starts outlives it, also when it is killed.
  contained_in_own_pid_namespace();
  int runs = 5, blocks = 10, condition_blocks = 8;
  long intervals = 1000000;
  bool conditions_only = false;
  std::string static_daemon = QUORVEND_STATIC_BINARY;
  bool latency_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--latency-only") {
      latency_only = true;
      continue;
    }
    if (option == "--conditions-only") {
      conditions_only = true;
      continue;
    }
    if (i + 1 == argc) return usage_error();
    const char* value = argv[++i];
    if (option == "--runs") {
      runs = atoi(value);
    } else if (option == "--blocks") {
      blocks = atoi(value);
    } else if (option == "--intervals") {
      intervals = atol(value);
    } else if (option == "--static") {
      static_daemon = value;
    } else if (option == "--condition-blocks") {
      condition_blocks = atoi(value);
    } else {
      return usage_error();
    }
    if (runs < 1 || blocks < 1 || intervals < 1 || condition_blocks < 1) return usage_error();
  }

  char scratch_pattern[] = "/tmp/quorvend-bench-XXXXXX";
  if (mkdtemp(scratch_pattern) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string scratch = scratch_pattern;
  // The daemon detaches; as the reaper of orphaned descendants this process
  // can find, measure and end its background process.
  become_subreaper();

  if (conditions_only) {
    kept_bits_report(condition_blocks, scratch);
    return system(("rm -rf " + scratch).c_str()) == 0 ? 0 : 1;
  }

  printf("quorvend collection benchmark: %d run(s) of one block per condition, %ld cores\n", runs,
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("columns: seconds per block, its floor 20,000 x 200 us / (1 - discard fraction) and the\n"
         "ratio; mean measured interval; discarded pairs; share of 1 bits; kept bits per second;\n"
         "CPU seconds (user + system) and voluntary context switches per block; SP 800-90B\n"
         "most-common-value and Markov min-entropy per bit of the block; lag-1 correlation of\n"
         "its bits; the daemon's credit per byte\n");

  if (latency_only) {
    latency_rounds("idle", false, runs);
    false_alarm_run("idle", false, intervals, latency::held);
    latency_rounds("all other cores busy", true, runs);
    false_alarm_run("all other cores busy", true, intervals, latency::held);
    return rmdir(scratch.c_str()) == 0 ? 0 : 1;
  }

  const double fine = run_condition("timer slack 1 ns (as the daemon sets it), idle", slack::fine,
                                    false, runs);
  run_condition("timer slack 50 us (the kernel's default), idle", slack::kernel_default, false,
                runs);

  printf("\n== Memory of the real daemon while it collects (/dev/urandom over /dev/random)\n");
  {
    const load_window load;
    const double collect_seconds = std::max(8.0, 1.5 * fine);
    measure_daemon("dynamic", QUORVEND_BINARY, collect_seconds, scratch);
    measure_daemon("static", static_daemon, collect_seconds, scratch);
    load.report();
  }

  noise_report(blocks, scratch);
  false_alarm_run("idle", false, intervals);
  latency_rounds("idle", false, runs);
  false_alarm_run("idle", false, intervals, latency::held);

  // Last, so that the spinners' load does not linger in the figures above.
  run_condition("timer slack 1 ns, all other cores busy", slack::fine, true, runs);
  run_condition("timer slack 50 us, all other cores busy", slack::kernel_default, true, runs);
  false_alarm_run("all other cores busy", true, intervals);
  latency_rounds("all other cores busy", true, runs);
  false_alarm_run("all other cores busy", true, intervals, latency::held);
  kept_bits_report(condition_blocks, scratch);

  std::string cleanup = "rm -rf " + scratch;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}

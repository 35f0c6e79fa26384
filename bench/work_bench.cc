// quorvend-work-bench: the collection's own work, apart from the sleeps.
// Google Benchmark times the estimate, one block of loop work on scripted
// intervals (which includes the health tests on every interval), the health
// tests alone on the same intervals, a clock read and one real measurement
// under both timer slacks. The loop's cost per pair without the tests is the
// block's per_pair time less the tests' per_pair time.
//
// With --once it instead does one estimate and one scripted block and exits,
// for instruction counts under callgrind; observe_interval's inclusive count
// is the tests' share of collect_blocks':
//   valgrind --tool=callgrind --callgrind-out-file=cg.out quorvend-work-bench --once
//   callgrind_annotate --inclusive=yes cg.out |
//     grep -E 'estimate_entropy_bits|collect_blocks|observe_interval|whole_microseconds'

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <sys/prctl.h>
#include <vector>

#include "collector.h"
#include "health_tests.h"
#include "entropy_estimate.h"
#include "jitter.h"

namespace {

std::vector<unsigned char> noisy_block() {
  std::vector<unsigned char> block(2500);
  uint32_t state = 12345;
  for (auto& byte : block) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return block;
}

// Intervals shaped like real ones: around 110 us, with about a fifth of the
// pairs exactly equal, so the loop takes its discard branch as often as it
// does on this kind of machine.
std::vector<double> scripted_intervals() {
  std::vector<double> intervals;
  uint32_t state = 777;
  for (int pair = 0; pair < 32768; ++pair) {
    state = state * 1664525u + 1013904223u;
    const double first = 1.1e-4 + static_cast<double>(state >> 28) * 1e-6;
    const bool equal = (state >> 8) % 100 < 22;
    state = state * 1664525u + 1013904223u;
    intervals.push_back(first);
    intervals.push_back(equal ? first : 1.1e-4 + static_cast<double>(state >> 28) * 1e-6);
  }
  return intervals;
}

// Replays the scripted intervals without waiting and stops after one block.
class scripted_collection final : public collector_hooks {
 public:
  void wait_for_demand() override {}
  double measure_interval() override {
    const double interval = intervals_[next_];
    // A branch, not a division: the replay should cost as little as it can
    // beside the loop it feeds.
    if (++next_ == intervals_.size()) next_ = 0;
    return interval;
  }
  after_hand_off hand_off(const finished_block& block) override {
    benchmark::DoNotOptimize(block.bytes.data());
    pairs += block.pairs;
    credit = block.credit();
    return after_hand_off::stop;
  }

  int64_t pairs = 0;  // of the blocks collected so far
  int credit = 0;     // of the last one

 private:
  const std::vector<double> intervals_ = scripted_intervals();
  size_t next_ = 0;
};

void BM_EstimateEntropyBits(benchmark::State& state) {
  const auto block = noisy_block();
  for (auto _ : state) benchmark::DoNotOptimize(estimate_entropy_bits(block.data(), 2500));
}
BENCHMARK(BM_EstimateEntropyBits);

// One whole block: about 25,600 pairs, their health tests, the 20,000 bits,
// the estimate.
void BM_CollectBlockFromScriptedIntervals(benchmark::State& state) {
  scripted_collection scripted;
  for (auto _ : state) {
    collect_blocks(scripted);
    benchmark::DoNotOptimize(scripted.credit);
  }
  state.counters["per_pair"] = benchmark::Counter(
      static_cast<double>(scripted.pairs),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectBlockFromScriptedIntervals)->Unit(benchmark::kMicrosecond);

// The health tests of one pair, as the loop runs them: both intervals of the
// same scripted pairs turned into whole microseconds and observed, and the
// bit of an unequal pair.
void BM_HealthTestsOnScriptedPair(benchmark::State& state) {
  const std::vector<double> intervals = scripted_intervals();
  health_state health{};
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(observe_interval(health, whole_microseconds(intervals[next])));
    benchmark::DoNotOptimize(observe_interval(health, whole_microseconds(intervals[next + 1])));
    if (intervals[next] != intervals[next + 1])
      benchmark::DoNotOptimize(observe_bit(health, intervals[next] > intervals[next + 1]));
    next += 2;
    if (next == intervals.size()) next = 0;
  }
  state.counters["per_pair"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HealthTestsOnScriptedPair);

void BM_CurrentTimeSeconds(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(current_time_seconds());
}
BENCHMARK(BM_CurrentTimeSeconds);

// One real measurement, wall time, under the timer slack given in ns.
void BM_MeasureSleepInterval(benchmark::State& state) {
  const auto saved = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(state.range(0)), 0UL, 0UL, 0UL);
  for (auto _ : state) benchmark::DoNotOptimize(measure_sleep_interval());
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved), 0UL, 0UL, 0UL);
}
BENCHMARK(BM_MeasureSleepInterval)
    ->ArgName("slack_ns")
    ->Arg(1)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--once") == 0) {
    const auto block = noisy_block();
    benchmark::DoNotOptimize(estimate_entropy_bits(block.data(), 2500));
    scripted_collection scripted;
    collect_blocks(scripted);
    benchmark::DoNotOptimize(scripted.credit);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

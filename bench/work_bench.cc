// quorvend-work-bench: the collection's own work, apart from the sleeps.
// Google Benchmark times the estimate, one block of loop work on scripted
// intervals, a clock read and one real measurement under both timer slacks.
//
// With --once it instead does one estimate and one scripted block and exits,
// for instruction counts under callgrind:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out quorvend-work-bench --once
//   callgrind_annotate --inclusive=yes cg.out | grep -E 'estimate_entropy_bits|collect_blocks'

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <sys/prctl.h>
#include <vector>

#include "collector.h"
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
    next_ = (next_ + 1) % intervals_.size();
    return interval;
  }
  int hand_off(const unsigned char* block, int, int estimate) override {
    benchmark::DoNotOptimize(block);
    benchmark::DoNotOptimize(estimate);
    return 1;
  }
  int close_device() override { return 0; }

 private:
  const std::vector<double> intervals_ = scripted_intervals();
  size_t next_ = 0;
};

void BM_EstimateEntropyBits(benchmark::State& state) {
  const auto block = noisy_block();
  for (auto _ : state) benchmark::DoNotOptimize(estimate_entropy_bits(block.data(), 2500));
}
BENCHMARK(BM_EstimateEntropyBits);

// One whole block: about 25,600 pairs, the 20,000 bits, the estimate.
void BM_CollectBlockFromScriptedIntervals(benchmark::State& state) {
  scripted_collection scripted;
  for (auto _ : state) benchmark::DoNotOptimize(collect_blocks(scripted));
}
BENCHMARK(BM_CollectBlockFromScriptedIntervals)->Unit(benchmark::kMicrosecond);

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
    return collect_blocks(scripted) == 1 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

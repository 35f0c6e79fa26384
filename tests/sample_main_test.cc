// The real sampler binary, run as a user runs it.

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bit_statistics.h"
#include "health_tests.h"
#include "test_support.h"

namespace {

const char kUsage[] = "usage: quorvend-sample [--intervals FILE] [--trace FILE] [BLOCKS]\n";

struct sampler_run {
  int status = -1;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

// Runs the sampler as how says (its arguments, a wrapper, an environment),
// against a stand-in pool, which must see no request of it; its standard
// output goes to stdout_path (a file in dir when empty). While it runs,
// during_run is called with its pid.
sampler_run run_sampler(const temp_dir& dir, daemon_start how, std::string stdout_path = "",
                        const std::function<void(pid_t)>& during_run = {}) {
  const bool own_out = stdout_path.empty();
  if (own_out) stdout_path = dir.file("stdout");
  const std::string err_path = dir.file("stderr");
  how.binary = QUORVEND_SAMPLE_BINARY;
  entropy_pool_stand_in pool;
  how.pool = &pool;
  sampler_run run;
  run.pid = start_daemon(how, {stdout_path, err_path});
  if (during_run) during_run(run.pid);
  run.status = wait_for_exit(run.pid, 240);
  for (const pool_request& request : pool.requests())
    ADD_FAILURE() << "the sampler made an entropy request: " << describe_request(request);
  if (own_out) run.out = read_file(stdout_path);
  run.err = read_file(err_path);
  return run;
}

struct intervals_line {
  long samples = -1;
  long distinct = -1;
  long shortest = -1;
  long longest = -1;
  long symbols = -1;
};

struct sampler_lines {
  std::vector<block_line> blocks;
  std::vector<std::string> alarms;
  intervals_line intervals;
  std::string latency;
};

// Parses the standard error of a run; every line must have one of the
// documented forms.
sampler_lines parse_lines(const std::string& err) {
  const std::regex alarm_form(R"(health test failed: (.+); this block is credited 0 bits)");
  // Where the processor cannot be kept out of deep idle (no device, no
  // permission), one line says so, before any block.
  const std::regex latency_form(
      R"((Failed to open /dev/cpu_dma_latency|write\(/dev/cpu_dma_latency\) failed): \d+)");
  const std::regex intervals_form(
      R"(intervals: (\d+) samples in .+, (\d+) distinct values from (\d+) to (\d+) us, )"
      R"(in (\d+) symbols)");
  sampler_lines lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    block_line block;
    if (std::regex_match(line, latency_form) && lines.blocks.empty() && lines.latency.empty()) {
      lines.latency = line;
    } else if (std::regex_match(line, m, intervals_form)) {
      lines.intervals = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]),
                         std::stol(m[5])};
    } else if (std::regex_match(line, m, alarm_form)) {
      lines.alarms.push_back(m[1]);
    } else if (parse_block_line(line, &block)) {
      lines.blocks.push_back(block);
    } else {
      ADD_FAILURE() << "undocumented line: " << line;
    }
  }
  return lines;
}

TEST(Sampler, BadArgumentsGetTheUsageLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"0"},    {"-1"},         {"+2"},     {"2x"},        {"x"},    {""},
      {" 2"},   {"2.0"},        {"0x10"},   {"2147483648"}, {"99999999999999999999"},
      {"1", "2"}, {"--help", "1"}, {"-h"},  {"--blocks=2"},
      {"--intervals"}, {"--intervals", ""}, {"1", "--intervals", "f"},
      {"--intervals", "f", "1", "2"}, {"--intervals", "f", "--intervals", "g"},
      {"--intervals=f"}, {"--trace"}, {"--trace", ""}, {"--trace", "f", "--trace", "g"},
      {"--trace", "f", "--intervals", "g", "--trace", "h"}, {"1", "--trace", "f"},
  };
  for (const auto& args : cases) {
    temp_dir dir;
    const auto run = run_sampler(dir, {.args = args});
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    EXPECT_EQ(exit_code(run.status), 2) << shown;
    EXPECT_EQ(run.err, kUsage) << shown;
    EXPECT_EQ(run.out, "") << shown;
  }
}

TEST(Sampler, RefusesATerminalWithStatusTwoAndWritesNothing) {
  temp_dir dir;
  int terminal = -1;
  entropy_pool_stand_in pool;
  const pid_t sampler = start_daemon(
      {.binary = QUORVEND_SAMPLE_BINARY, .args = {"--intervals", dir.file("intervals")},
       .pool = &pool},
      {"", dir.file("stderr")}, &terminal);
  ASSERT_GT(sampler, 0);
  EXPECT_EQ(describe_status(wait_for_exit(sampler, 30)), "exit status 2");
  EXPECT_EQ(read_file(dir.file("stderr")),
            "quorvend-sample: standard output is a terminal; send the blocks to a file or a "
            "pipe\n");
  EXPECT_NE(access(dir.file("intervals").c_str(), F_OK), 0);
  // The sampler has closed its side: a read gives what reached the terminal,
  // or fails at once.
  char seen;
  EXPECT_LE(read(terminal, &seen, 1), 0) << "something reached the terminal";
  close(terminal);
}

TEST(Sampler, HelpPrintsTheUsageLineToStandardOutput) {
  temp_dir dir;
  const auto run = run_sampler(dir, {.args = {"--help"}});
  EXPECT_EQ(exit_code(run.status), 0);
  EXPECT_EQ(run.out, kUsage);
  EXPECT_EQ(run.err, "");
}

TEST(Sampler, WritesEachBlockAndItsIntervalsWithALineCarryingEstimateAndCredit) {
  temp_dir dir;
  std::string slack;
  int latency_descriptor = -1;
  const std::vector<std::string> args = {"--trace", dir.file("trace"), "--intervals",
                                         dir.file("intervals"), "2"};
  const auto run = run_sampler(dir, {.args = args}, "", [&](pid_t pid) {
    // Read while it samples: the sampler sleeps as finely as the daemon and
    // keeps the processors out of deep idle as the daemon does while it
    // collects.
    usleep(300 * 1000);
    slack = read_file("/proc/" + std::to_string(pid) + "/timerslack_ns");
    latency_descriptor = cpu_latency_descriptor(pid);
  });
  EXPECT_EQ(exit_code(run.status), 0) << run.err;
  ASSERT_EQ(run.out.size(), 5000u);
  const auto parsed = parse_lines(run.err);
  const auto& lines = parsed.blocks;
  const auto& intervals = parsed.intervals;
  // This machine's clock has jitter: no interval test may fail. Its kept
  // bits can fail a bit test while the machine is busy, for a block here and
  // there; such a block is credited 0.
  const auto is_bit_test = [](const std::string& name) {
    return name == "bit repetition count" || name == "bit adaptive proportion" ||
           name == "bit serial correlation";
  };
  for (const auto& alarm : parsed.alarms) EXPECT_TRUE(is_bit_test(alarm)) << alarm;
  ASSERT_EQ(lines.size(), 2u) << run.err;
  long pairs = 0;
  for (int i = 0; i < 2; ++i) {
    pairs += lines[i].pairs;
    const auto* block = reinterpret_cast<const unsigned char*>(run.out.data()) + 2500 * i;
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_TRUE(is_the_estimate_of(lines[i].estimate, block, 2500));
    EXPECT_GT(lines[i].estimate, 0);
    if (lines[i].health == "passed") {
      EXPECT_EQ(lines[i].credit, lines[i].estimate);
    } else {
      EXPECT_TRUE(lines[i].health.starts_with("failed (") &&
                  is_bit_test(lines[i].health.substr(8, lines[i].health.size() - 9)))
          << lines[i].health;
      EXPECT_EQ(lines[i].credit, 0);
    }
    EXPECT_EQ(lines[i].pairs - lines[i].discarded, 20000);
    // Beside them, what the block's own bits show, to the three places shown.
    const std::vector<unsigned char> kept = unpack_bits(block, 2500);
    long ones = 0, repeats = 0;
    for (size_t b = 0; b < kept.size(); ++b) {
      ones += kept[b];
      repeats += b > 0 && kept[b] == kept[b - 1];
    }
    EXPECT_NEAR(lines[i].ones, ones / 20000.0, 0.0005);
    EXPECT_NEAR(lines[i].repeats, repeats / 19999.0, 0.0005);
    EXPECT_NEAR(lines[i].most_common_value, most_common_value_estimate(kept), 0.0005);
    EXPECT_NEAR(lines[i].markov, markov_estimate(kept), 0.0005);
    // A clock with jitter: most of a bit a bit, though less than the credit.
    EXPECT_GT(lines[i].most_common_value, 0.5);
    EXPECT_GT(lines[i].markov, 0.5);
  }
  // One line of the trace and one symbol for each of the two intervals of
  // every pair, discarded or not.
  std::vector<double> trace;
  {
    std::istringstream in(read_file(dir.file("trace")));
    for (double microseconds; in >> microseconds;) trace.push_back(microseconds);
  }
  const std::string samples = read_file(dir.file("intervals"));
  EXPECT_EQ(intervals.samples, 2 * pairs) << run.err;
  ASSERT_EQ(static_cast<long>(samples.size()), 2 * pairs);
  ASSERT_EQ(static_cast<long>(trace.size()), 2 * pairs);
  // The trace keeps exactly the loop's bits: its unequal pairs, compared as
  // the loop compares them, give the blocks bit for bit.
  std::string rebuilt;
  unsigned char byte = 0;
  int bits = 0;
  for (size_t i = 0; i + 1 < trace.size(); i += 2) {
    if (trace[i] == trace[i + 1]) continue;
    byte = static_cast<unsigned char>((byte << 1) | (trace[i] > trace[i + 1]));
    if (++bits % 8 == 0) rebuilt += static_cast<char>(byte);
  }
  EXPECT_EQ(rebuilt, run.out);
  // The symbols are the ranks of the whole microseconds: never out of
  // order, one per value when at most 256 values occur, never more than 256.
  std::vector<std::pair<int64_t, unsigned char>> seen;
  for (size_t i = 0; i < trace.size(); ++i)
    seen.emplace_back(whole_microseconds(trace[i] / 1e6), static_cast<unsigned char>(samples[i]));
  std::sort(seen.begin(), seen.end());
  long distinct = 1, symbols = 1;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].second, seen[i].second) << seen[i].first;
    distinct += seen[i].first != seen[i - 1].first;
    symbols += seen[i].second != seen[i - 1].second;
  }
  EXPECT_EQ(seen.front().second, 0);
  EXPECT_EQ(intervals.distinct, distinct);
  EXPECT_EQ(intervals.symbols, symbols);
  EXPECT_EQ(intervals.shortest, seen.front().first);
  EXPECT_EQ(intervals.longest, seen.back().first);
  EXPECT_LE(symbols, 256);
  if (distinct <= 256) {
    EXPECT_EQ(symbols, distinct);
  }
  // Only root may read another process's slack; without it the file is empty.
  if (geteuid() == 0) {
    EXPECT_EQ(slack, "1\n");
  }
  // Held, unless the one line says why it cannot be.
  const std::string refusal = cpu_latency_refusal_line();
  EXPECT_EQ(parsed.latency + (parsed.latency.empty() ? "" : "\n"), refusal);
  if (refusal.empty()) {
    EXPECT_GT(latency_descriptor, 2);
  }
}

TEST(Sampler, DefaultIsOneBlockAndTheRandomDeviceIsNeverOpened) {
  if (!strace_installed()) GTEST_SKIP() << "strace is not installed";
  temp_dir dir;
  const std::string trace = dir.file("trace");
  const auto run =
      run_sampler(dir, {.wrapper = tracer({"-f", "-o", trace, "-e", "trace=%file"})});
  EXPECT_EQ(exit_code(run.status), 0) << run.err;
  EXPECT_EQ(run.out.size(), 2500u);
  const auto lines = parse_lines(run.err).blocks;
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].number, 1);
  const std::string calls = read_file(trace);
  EXPECT_NE(calls.find("execve("), std::string::npos) << "the trace saw nothing";
  EXPECT_EQ(calls.find("random"), std::string::npos) << calls;
}

// A wall clock that moves 4000 us per sleep and never jitters, as a tick
// clock does: every block fails, is credited 0 and says so, and every
// interval is the same sample.
TEST(Sampler, OnATickClockEveryBlockFailsTheHealthTestsAndIsCredited0) {
  temp_dir dir;
  const auto run = run_sampler(
      dir, {.args = {"--intervals", dir.file("intervals"), "2"}, .environment = fake_clock(4000)});
  EXPECT_EQ(exit_code(run.status), 0) << run.err;
  ASSERT_EQ(run.out.size(), 5000u);
  // The first block is the one this clock gives, as worked out here.
  const std::vector<unsigned char> expected = first_block_of_fake_clock(4000);
  EXPECT_EQ(run.out.substr(0, 2500), std::string(expected.begin(), expected.end()));
  const auto parsed = parse_lines(run.err);
  ASSERT_EQ(parsed.blocks.size(), 2u) << run.err;
  EXPECT_TRUE(is_the_estimate_of(parsed.blocks[0].estimate, expected.data(), expected.size()));
  for (const auto& block : parsed.blocks) {
    EXPECT_EQ(block.health, "failed (repetition count)");
    EXPECT_EQ(block.credit, 0);
    EXPECT_GT(block.estimate, 0);
  }
  EXPECT_EQ(parsed.alarms, std::vector<std::string>(2, "repetition count"));
  const long pairs = parsed.blocks[0].pairs + parsed.blocks[1].pairs;
  EXPECT_EQ(parsed.intervals.samples, 2 * pairs);
  EXPECT_EQ(parsed.intervals.distinct, 1);
  EXPECT_EQ(parsed.intervals.shortest, 4000);
  EXPECT_EQ(parsed.intervals.longest, 4000);
  EXPECT_EQ(read_file(dir.file("intervals")), std::string(2 * pairs, '\0'));
}

struct write_failure_case {
  const char* name;
  const char* out;  // where standard output goes; "" for a pipe without reader
  const char* message;
  const char* intervals = nullptr;  // the file of --intervals, if any
  bool samples = true;  // false when the sampler ends before it samples
  // The symbols are written after the last block, whose mapping needs the
  // whole run: the block lines come before the message.
  bool after_blocks = false;
};

void PrintTo(const write_failure_case& c, std::ostream* os) { *os << c.name; }

class SamplerWriteFailure : public ::testing::TestWithParam<write_failure_case> {};

TEST_P(SamplerWriteFailure, EndsWithAMessageAndStatusOne) {
  temp_dir dir;
  sampler_run run;
  std::vector<std::string> args = {"3"};
  if (GetParam().intervals != nullptr)
    args.insert(args.begin(), {"--intervals", GetParam().intervals});
  if (GetParam().out[0] != '\0') {
    run = run_sampler(dir, {.args = args}, GetParam().out);
  } else {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    run = run_sampler(dir, {.args = args}, "/dev/fd/" + std::to_string(ends[1]));
    close(ends[1]);
  }
  EXPECT_EQ(exit_code(run.status), 1);
  const std::string refusal = GetParam().samples ? cpu_latency_refusal_line() : "";
  if (GetParam().after_blocks) {
    const std::string message = GetParam().message;
    ASSERT_GE(run.err.size(), refusal.size() + message.size()) << run.err;
    EXPECT_EQ(run.err.substr(0, refusal.size()), refusal);
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message);
    EXPECT_EQ(parse_lines(run.err.substr(0, run.err.size() - message.size())).blocks.size(), 3u);
  } else {
    EXPECT_EQ(without_bit_test_lines(run.err), refusal + GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerWriteFailure,
    ::testing::Values(
        write_failure_case{"full_device", "/dev/full",
                           "quorvend-sample: cannot write to standard output: "
                           "No space left on device\n"},
        write_failure_case{"reader_gone", "",
                           "quorvend-sample: cannot write to standard output: Broken pipe\n"},
        write_failure_case{"intervals_full", "/dev/null",
                           "quorvend-sample: cannot write to /dev/full: No space left on device\n",
                           "/dev/full", true, true},
        write_failure_case{"intervals_unopenable", "/dev/null",
                           "quorvend-sample: cannot open /nonexistent/intervals: "
                           "No such file or directory\n",
                           "/nonexistent/intervals", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

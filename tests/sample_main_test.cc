// The real sampler binary, run as a user runs it.

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "jitter.h"
#include "test_support.h"

namespace {

const char kUsage[] = "usage: quorvend-sample [BLOCKS]\n";

struct sampler_run {
  int status = -1;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

// Runs the sampler with args; its standard output goes to stdout_path (a
// file in dir when empty). While it runs, during_run is called with its pid.
sampler_run run_sampler(const temp_dir& dir, const std::vector<std::string>& args,
                        std::string stdout_path = "",
                        const std::vector<std::string>& wrapper = {},
                        const std::function<void(pid_t)>& during_run = {}) {
  const bool own_out = stdout_path.empty();
  if (own_out) stdout_path = dir.file("stdout");
  const std::string err_path = dir.file("stderr");
  std::vector<std::string> argv = wrapper;
  argv.push_back(QUORVEND_SAMPLE_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  sampler_run run;
  run.pid = launch_program({stdout_path, err_path}, std::move(argv), [&] {
    // Leak checking cannot run under a tracer.
    if (!wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    return 0;
  });
  if (during_run) during_run(run.pid);
  run.status = wait_for_exit(run.pid, 240);
  if (own_out) run.out = read_file(stdout_path);
  run.err = read_file(err_path);
  return run;
}

struct block_line {
  int number;
  int estimate;
  long pairs;
  long discarded;
};

// Parses the standard error of a run; every line must have the documented
// form.
std::vector<block_line> parse_lines(const std::string& err) {
  const std::regex form(
      R"(block (\d+): estimate (\d+) bits, (\d+\.\d{3}) s, (\d+) pairs, (\d+) discarded)");
  std::vector<block_line> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (m.empty()) continue;
    lines.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stol(m[4]), std::stol(m[5])});
  }
  return lines;
}

TEST(Sampler, BadArgumentsGetTheUsageLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"0"},    {"-1"},         {"+2"},     {"2x"},        {"x"},    {""},
      {" 2"},   {"2.0"},        {"0x10"},   {"2147483648"}, {"99999999999999999999"},
      {"1", "2"}, {"--help", "1"}, {"-h"},  {"--blocks=2"},
  };
  for (const auto& args : cases) {
    temp_dir dir;
    const auto run = run_sampler(dir, args);
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    EXPECT_EQ(exit_code(run.status), 2) << shown;
    EXPECT_EQ(run.err, kUsage) << shown;
    EXPECT_EQ(run.out, "") << shown;
  }
}

TEST(Sampler, HelpPrintsTheUsageLineToStandardOutput) {
  temp_dir dir;
  const auto run = run_sampler(dir, {"--help"});
  EXPECT_EQ(exit_code(run.status), 0);
  EXPECT_EQ(run.out, kUsage);
  EXPECT_EQ(run.err, "");
}

TEST(Sampler, WritesEachBlockRawWithALineCarryingItsEstimate) {
  temp_dir dir;
  std::string slack;
  const auto run = run_sampler(dir, {"2"}, "", {}, [&](pid_t pid) {
    // Read while it samples: the sampler sleeps as finely as the daemon.
    usleep(300 * 1000);
    slack = read_file("/proc/" + std::to_string(pid) + "/timerslack_ns");
  });
  EXPECT_EQ(exit_code(run.status), 0) << run.err;
  ASSERT_EQ(run.out.size(), 5000u);
  const auto lines = parse_lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  for (int i = 0; i < 2; ++i) {
    const auto* block = reinterpret_cast<const unsigned char*>(run.out.data()) + 2500 * i;
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_EQ(lines[i].estimate, estimate_entropy_bits(block, 2500));
    EXPECT_GT(lines[i].estimate, 0);
    EXPECT_EQ(lines[i].pairs - lines[i].discarded, 20000);
  }
  // Only root may read another process's slack; without it the file is empty.
  if (geteuid() == 0) {
    EXPECT_EQ(slack, "1\n");
  }
}

TEST(Sampler, DefaultIsOneBlockAndTheRandomDeviceIsNeverOpened) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  temp_dir dir;
  const std::string trace = dir.file("trace");
  const auto run = run_sampler(dir, {}, "", {"strace", "-f", "-o", trace, "-e", "trace=%file"});
  EXPECT_EQ(exit_code(run.status), 0) << run.err;
  EXPECT_EQ(run.out.size(), 2500u);
  const auto lines = parse_lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].number, 1);
  const std::string calls = read_file(trace);
  EXPECT_NE(calls.find("execve("), std::string::npos) << "the trace saw nothing";
  EXPECT_EQ(calls.find("random"), std::string::npos) << calls;
}

struct write_failure_case {
  const char* name;
  const char* out;  // where standard output goes; "" for a pipe without reader
  const char* message;
};

void PrintTo(const write_failure_case& c, std::ostream* os) { *os << c.name; }

class SamplerWriteFailure : public ::testing::TestWithParam<write_failure_case> {};

TEST_P(SamplerWriteFailure, EndsWithAMessageAndStatusOne) {
  temp_dir dir;
  sampler_run run;
  if (GetParam().out[0] != '\0') {
    run = run_sampler(dir, {"3"}, GetParam().out);
  } else {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    run = run_sampler(dir, {"3"}, "/dev/fd/" + std::to_string(ends[1]));
    close(ends[1]);
  }
  EXPECT_EQ(exit_code(run.status), 1);
  EXPECT_EQ(run.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerWriteFailure,
    ::testing::Values(
        write_failure_case{"full_device", "/dev/full",
                           "quorvend-sample: cannot write to standard output: "
                           "No space left on device\n"},
        write_failure_case{"reader_gone", "",
                           "quorvend-sample: cannot write to standard output: Broken pipe\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

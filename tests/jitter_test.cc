#include "jitter.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

#include "system_calls.h"

namespace {

struct estimate_case {
  const char* name;
  std::vector<unsigned char> block;
  int expected_bits;
};

std::vector<unsigned char> repeated(int length, int distinct_values) {
  std::vector<unsigned char> block(length);
  for (int i = 0; i < length; ++i) block[i] = static_cast<unsigned char>(i % distinct_values);
  return block;
}

TEST(EstimateEntropyBits, MatchesShannonEntropyOfByteFrequencies) {
  std::vector<unsigned char> one_odd_byte(2500, 0);
  one_odd_byte[1234] = 1;
  const estimate_case cases[] = {
      {"2500 equal bytes", repeated(2500, 1), 0},
      {"two values, 1250 each", repeated(2500, 2), 2500},
      {"four values, 625 each", repeated(2500, 4), 5000},
      {"ramp 0..255 over 2500 bytes", repeated(2500, 256), 19996},
      {"2499 zeros and one 1", one_odd_byte, 12},
      {"length 1", {0x5a}, 0},
      {"length 0", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_entropy_bits(c.block.data(), static_cast<int>(c.block.size())),
              c.expected_bits)
        << c.name;
  }
}

TEST(EstimateEntropyBits, NeverCreditsMoreThanEightBitsPerByte) {
  // All-distinct bytes are the worst case: the sum of logarithms can round
  // to a hair above 8 bits per byte.
  for (int length = 1; length <= 256; ++length) {
    const auto block = repeated(length, 256);
    const int bits = estimate_entropy_bits(block.data(), length);
    EXPECT_LE(bits, 8 * length) << "length " << length;
  }
  const auto full_alphabet = repeated(256, 256);
  EXPECT_EQ(estimate_entropy_bits(full_alphabet.data(), 256), 2048);
}

// A wall clock that replays a script of readings.
std::vector<timeval> clock_script;
size_t clock_next = 0;
int clock_fails_with = 0;

int scripted_clock(timeval* now) {
  if (clock_fails_with != 0) {
    errno = clock_fails_with;
    return -1;
  }
  *now = clock_script.at(clock_next++);
  return 0;
}

class ScriptedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = system_calls;
    system_calls.read_wall_clock = scripted_clock;
    clock_script.clear();
    clock_next = 0;
    clock_fails_with = 0;
  }
  void TearDown() override { system_calls = saved_; }

 private:
  system_call_table saved_;
};

TEST_F(ScriptedClock, IntervalIsTheDifferenceOfRoundedAbsoluteReadings) {
  // Both spans last 150 microseconds, but each reading is rounded near the
  // epoch time before the subtraction, so the loop sees them as unequal.
  clock_script = {{1300000000, 0}, {1300000000, 150}, {1300000000, 2}, {1300000000, 152}};
  const double first = measure_sleep_interval();
  const double second = measure_sleep_interval();
  EXPECT_EQ(first, 0.0001499652862548828);
  EXPECT_EQ(second, 0.00015020370483398438);
  EXPECT_NE(first, second);
}

TEST_F(ScriptedClock, CurrentTimeAddsMicrosecondsToSeconds) {
  clock_script = {{1300000000, 250000}};
  EXPECT_EQ(current_time_seconds(), 1300000000.25);
}

TEST_F(ScriptedClock, FailedReadIsReportedAndMeasuringGoesOn) {
  clock_fails_with = EFAULT;
  testing::internal::CaptureStderr();
  const double interval = measure_sleep_interval();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "gettimeofday: Bad address\ngettimeofday: Bad address\n");
  EXPECT_EQ(interval, 0.0);
}

}  // namespace

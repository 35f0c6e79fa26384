#include "jitter.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "system_calls.h"

namespace {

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

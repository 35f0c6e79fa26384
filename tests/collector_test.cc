#include "collector.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "jitter.h"

namespace {

// A recording device and a scripted source of intervals. The event log holds
// one letter per call: W(ait), M(easure), H(and-off), C(lose).
struct recording final : collector_hooks {
  std::vector<double> intervals;
  size_t next_interval = 0;
  std::string events;
  std::vector<std::vector<unsigned char>> blocks;
  std::vector<int> estimates;
  std::vector<int> results;  // what successive hand-offs return
  std::vector<health_test> verdicts;

  void wait_for_demand() override { events += 'W'; }
  double measure_interval() override {
    events += 'M';
    // Running out of script means the loop asked for more than the test gave.
    if (next_interval == intervals.size()) throw std::runtime_error("script exhausted");
    return intervals[next_interval++];
  }
  int hand_off(const unsigned char* block, int length, int bits) override {
    events += 'H';
    blocks.emplace_back(block, block + length);
    estimates.push_back(bits);
    const size_t n = blocks.size() - 1;
    return n < results.size() ? results[n] : 1;
  }
  int close_device() override {
    events += 'C';
    return 0;
  }
  void judge_block(health_test first_alarm) override { verdicts.push_back(first_alarm); }
};

// The first interval longer than the second gives 1.
void add_bit_from(recording& r, int bit, double shorter, double longer) {
  r.intervals.push_back(bit ? longer : shorter);
  r.intervals.push_back(bit ? shorter : longer);
}
void add_bit(recording& r, int bit) { add_bit_from(r, bit, 1e-4, 2e-4); }
void add_equal_pair(recording& r) {
  r.intervals.push_back(1.5e-4);
  r.intervals.push_back(1.5e-4);
}
void add_byte(recording& r, unsigned char byte) {
  for (int i = 7; i >= 0; --i) add_bit(r, (byte >> i) & 1);
}
void add_block(recording& r, const std::vector<unsigned char>& block) {
  for (unsigned char byte : block) add_byte(r, byte);
}

std::string pairs(int count) {
  std::string events;
  for (int i = 0; i < count; ++i) events += "WMM";
  return events;
}

int run(recording& r) { return collect_blocks(r); }

std::vector<unsigned char> block_of(unsigned char first, unsigned char rest) {
  std::vector<unsigned char> block(2500, rest);
  block[0] = first;
  return block;
}

TEST(CollectBlocks, FirstBitEndsInTheMostSignificantPosition) {
  recording r;
  for (int bit : {1, 0, 0, 0, 0, 0, 0, 1}) add_bit(r, bit);
  // Bytes 0xff then seven 0 bits and a 1: nothing of 0xff may leak into 0x01.
  add_byte(r, 0xff);
  for (int bit : {0, 0, 0, 0, 0, 0, 0, 1}) add_bit(r, bit);
  std::vector<unsigned char> expected = {0x81, 0xff, 0x01};
  for (int i = 3; i < 2500; ++i) expected.push_back(static_cast<unsigned char>(i * 37));
  for (int i = 3; i < 2500; ++i) add_byte(r, expected[i]);

  EXPECT_EQ(run(r), 1);
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0], expected);
}

TEST(CollectBlocks, EqualPairsAreDiscardedButEachPairIsPrecededByAWait) {
  recording plain, with_ties;
  const auto block = block_of(0xa5, 0x3c);
  add_block(plain, block);
  // Ties at the start of the block, inside a byte and between bytes.
  add_equal_pair(with_ties);
  for (size_t i = 0; i < block.size(); ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (i == 0 && bit == 3) add_equal_pair(with_ties);
      add_bit(with_ties, (block[i] >> bit) & 1);
    }
    if (i == 0) add_equal_pair(with_ties);
  }

  run(plain);
  run(with_ties);
  ASSERT_EQ(with_ties.blocks.size(), 1u);
  EXPECT_EQ(with_ties.blocks, plain.blocks);
  EXPECT_EQ(with_ties.events, pairs(20003) + "HC");
}

TEST(CollectBlocks, HandsOffExactlyAtTheLastByteWithThatBlocksEstimate) {
  recording r;
  std::vector<unsigned char> ramp(2500);
  for (int i = 0; i < 2500; ++i) ramp[i] = static_cast<unsigned char>(i);
  add_block(r, ramp);

  run(r);
  EXPECT_EQ(r.events, pairs(20000) + "HC");
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0], ramp);
  EXPECT_EQ(r.estimates[0], 19996);
}

TEST(CollectBlocks, RestartsAtByteZeroWithAWaitAfterASuccessfulHandOff) {
  recording r;
  r.results = {0, 0, 7};
  // Bytes whose bits never run long, so that the bit tests pass them.
  const auto first = block_of(0x11, 0x5a);
  auto second = block_of(0xee, 0xa5);
  second[2499] = 0x42;
  add_block(r, first);
  add_block(r, second);
  add_block(r, first);

  EXPECT_EQ(run(r), 7);
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(r.blocks[1], second);
  EXPECT_EQ(r.blocks[2], first);
  EXPECT_EQ(r.estimates[0], estimate_entropy_bits(first.data(), 2500));
  EXPECT_EQ(r.estimates[1], estimate_entropy_bits(second.data(), 2500));
  EXPECT_NE(r.events.find("HWMM"), std::string::npos);
  EXPECT_EQ(r.events.find("HM"), std::string::npos);
}

TEST(CollectBlocks, RefusedHandOffClosesTheDeviceWithoutRetrying) {
  recording r;
  r.results = {-1};
  add_block(r, block_of(1, 2));
  add_block(r, block_of(3, 4));  // must never be asked for

  EXPECT_EQ(run(r), -1);
  EXPECT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.next_interval, 40000u);
  EXPECT_EQ(r.events.substr(r.events.size() - 2), "HC");
}

TEST(CollectBlocks, ABlockDuringWhichAHealthTestAlarmedIsCreditedZeroAfterOneLine) {
  recording r;
  r.results = {0, 0, 1};
  const auto first = block_of(0x5a, 0xc3);
  auto second = first;
  second[7] = 0x99;
  // Block 1: 50 discarded pairs of the same 150 us, 100 intervals in a row,
  // in the middle of the block; the repetition count alarms on the 81st,
  // and on each after it.
  for (size_t i = 0; i < first.size(); ++i) {
    if (i == 1000)
      for (int tie = 0; tie < 50; ++tie) add_equal_pair(r);
    add_byte(r, first[i]);
  }
  // Block 2, healthy: judged afresh and credited its estimate.
  add_block(r, second);
  // Block 3: every kept pair measures 100 and 101 us, a clock without
  // jitter.
  for (unsigned char byte : first)
    for (int bit = 7; bit >= 0; --bit) add_bit_from(r, (byte >> bit) & 1, 1.00e-4, 1.01e-4);

  testing::internal::CaptureStderr();
  EXPECT_EQ(run(r), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "health test failed: repetition count; this block is credited 0 bits\n"
            "health test failed: clock jitter; this block is credited 0 bits\n");
  ASSERT_EQ(r.blocks.size(), 3u);
  // The bytes are handed off all the same.
  EXPECT_EQ(r.blocks[0], first);
  EXPECT_EQ(r.blocks[1], second);
  EXPECT_EQ(r.blocks[2], first);
  EXPECT_EQ(r.estimates, (std::vector<int>{0, estimate_entropy_bits(second.data(), 2500), 0}));
  EXPECT_EQ(r.verdicts, (std::vector<health_test>{health_test::repetition_count,
                                                  health_test::none, health_test::clock_jitter}));
  EXPECT_EQ(r.next_interval, r.intervals.size());
}

// Bytes whose bits pass the bit tests: 0, 37, 74, ... (runs of at most 10,
// about half of the bits 1).
std::vector<unsigned char> spread_block() {
  std::vector<unsigned char> block(2500);
  for (int i = 0; i < 2500; ++i) block[i] = static_cast<unsigned char>(i * 37);
  return block;
}

// Blocks handed off one after another, each with the test expected to fail
// first while it was collected; the intervals (100 and 200 us) pass every
// interval test, so only the order of the sleeps within the pairs is at
// fault.
struct kept_bits_case {
  const char* name;
  std::vector<unsigned char> block;
  health_test expected;
};

std::vector<unsigned char> with_bytes(std::vector<unsigned char> block, size_t at,
                                      const std::vector<unsigned char>& bytes) {
  std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<long>(at));
  return block;
}

TEST(CollectBlocks, ABlockWhoseKeptBitsFailATestIsCreditedZeroAndTheNextJudgedAfresh) {
  const auto base = spread_block();
  // 0x07 = 00000111 (three ones) + 0xff x4 (32) = 35 ones, then 0x00: at
  // the cutoff.
  const auto run_35 = with_bytes(base, 1000, {0x07, 0xff, 0xff, 0xff, 0xff, 0x00});
  // 0x03 (two ones) + 32 = 34 ones: one below it.
  const auto run_34 = with_bytes(base, 1000, {0x03, 0xff, 0xff, 0xff, 0xff, 0x00});
  // Seven in eight bits 1 for most of the block: the proportion test; the
  // bytes are 0xfe, whose runs are 7 long. The last 250 bytes are the
  // spread again, so that the window open at the end of the block is fair.
  std::vector<unsigned char> biased = base;
  std::fill(biased.begin(), biased.begin() + 2250, 0xfe);
  const kept_bits_case cases[] = {
      {"spread", base, health_test::none},
      {"run_of_35", run_35, health_test::bit_repetition_count},
      {"run_of_34", run_34, health_test::none},
      {"biased", biased, health_test::bit_adaptive_proportion},
      {"spread_again", base, health_test::none},
  };
  recording r;
  r.results = {0, 0, 0, 0, 1};
  std::string expected_lines;
  for (const auto& c : cases) {
    add_block(r, c.block);
    if (c.expected != health_test::none)
      expected_lines += std::string("health test failed: ") + health_test_name(c.expected) +
                        "; this block is credited 0 bits\n";
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(run(r), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_lines);
  ASSERT_EQ(r.blocks.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(r.blocks[i], cases[i].block);
    EXPECT_EQ(r.verdicts[i], cases[i].expected);
    EXPECT_EQ(r.estimates[i], cases[i].expected == health_test::none
                                  ? estimate_entropy_bits(cases[i].block.data(), 2500)
                                  : 0);
  }
}

}  // namespace

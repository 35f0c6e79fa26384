#include "collector.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "entropy_estimate.h"

namespace {

// A scripted source of intervals that records what the loop hands off. The
// event log holds one letter per call: W(ait), M(easure), H(and-off).
struct recording final : collector_hooks {
  std::vector<double> intervals;
  size_t next_interval = 0;
  std::string events;
  std::vector<finished_block> blocks;
  size_t stop_after = 1;  // the number of the hand-off that answers stop

  void wait_for_demand() override { events += 'W'; }
  double measure_interval() override {
    events += 'M';
    // Running out of script means the loop asked for more than the test gave.
    if (next_interval == intervals.size()) throw std::runtime_error("script exhausted");
    return intervals[next_interval++];
  }
  after_hand_off hand_off(const finished_block& block) override {
    events += 'H';
    blocks.push_back(block);
    return blocks.size() == stop_after ? after_hand_off::stop : after_hand_off::go_on;
  }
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

std::vector<unsigned char> bytes_of(const finished_block& block) {
  return {block.bytes.begin(), block.bytes.end()};
}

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

  collect_blocks(r);
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(bytes_of(r.blocks[0]), expected);
}

// Ties at the start of the block, inside its first byte and after it.
void add_block_with_three_ties(recording& r, const std::vector<unsigned char>& block) {
  add_equal_pair(r);
  for (size_t i = 0; i < block.size(); ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (i == 0 && bit == 3) add_equal_pair(r);
      add_bit(r, (block[i] >> bit) & 1);
    }
    if (i == 0) add_equal_pair(r);
  }
}

TEST(CollectBlocks, EqualPairsAreDiscardedButEachPairIsPrecededByAWait) {
  recording plain, with_ties;
  const auto block = block_of(0xa5, 0x3c);
  add_block(plain, block);
  add_block_with_three_ties(with_ties, block);

  collect_blocks(plain);
  collect_blocks(with_ties);
  ASSERT_EQ(with_ties.blocks.size(), 1u);
  EXPECT_EQ(bytes_of(with_ties.blocks[0]), bytes_of(plain.blocks[0]));
  EXPECT_EQ(with_ties.events, pairs(20003) + "H");
}

TEST(CollectBlocks, HandsOffExactlyAtTheLastByteWithThatBlocksEstimate) {
  recording r;
  std::vector<unsigned char> ramp(2500);
  for (int i = 0; i < 2500; ++i) ramp[i] = static_cast<unsigned char>(i);
  add_block(r, ramp);

  collect_blocks(r);
  EXPECT_EQ(r.events, pairs(20000) + "H");
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(bytes_of(r.blocks[0]), ramp);
  EXPECT_EQ(r.blocks[0].estimate, 19996);
  EXPECT_EQ(r.blocks[0].credit(), 19996);
}

TEST(CollectBlocks, RestartsAtByteZeroWithAWaitAfterAHandOffThatGoesOn) {
  recording r;
  r.stop_after = 3;
  // Bytes whose bits never run long, nor lean to one value or to repeating
  // the one before (0x33: 00110011), so that the bit tests pass them.
  const auto first = block_of(0x11, 0x33);
  auto second = block_of(0xee, 0xcc);
  second[2499] = 0x42;
  add_block(r, first);
  add_block(r, second);
  add_block(r, first);

  collect_blocks(r);
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(bytes_of(r.blocks[1]), second);
  EXPECT_EQ(bytes_of(r.blocks[2]), first);
  EXPECT_EQ(r.blocks[0].estimate, estimate_entropy_bits(first.data(), 2500));
  EXPECT_EQ(r.blocks[1].estimate, estimate_entropy_bits(second.data(), 2500));
  EXPECT_NE(r.events.find("HWMM"), std::string::npos);
  EXPECT_EQ(r.events.find("HM"), std::string::npos);
}

// Every descriptor of this process and what it refers to.
std::map<std::string, std::filesystem::path> open_descriptors() {
  std::map<std::string, std::filesystem::path> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the listing's own descriptor may be closed by now
    open[entry.path().filename()] = std::filesystem::read_symlink(entry.path(), gone);
  }
  return open;
}

TEST(CollectBlocks, AHandOffThatSaysStopEndsTheLoopRightAfterItsBlockAndNothingIsClosed) {
  recording r;
  r.stop_after = 2;
  const auto first = block_of(0x11, 0x33);
  add_block(r, first);
  add_block(r, block_of(0xee, 0xcc));
  add_block(r, first);  // must never be asked for
  const auto before = open_descriptors();

  collect_blocks(r);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.next_interval, 80000u);
  EXPECT_EQ(r.events, pairs(20000) + "H" + pairs(20000) + "H");
}

// Bytes whose bits pass the bit tests: 0, 37, 74, ... (runs of at most 10,
// about half of the bits 1).
std::vector<unsigned char> spread_block() {
  std::vector<unsigned char> block(2500);
  for (int i = 0; i < 2500; ++i) block[i] = static_cast<unsigned char>(i * 37);
  return block;
}

std::vector<unsigned char> with_bytes(std::vector<unsigned char> block, size_t at,
                                      const std::vector<unsigned char>& bytes) {
  std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<long>(at));
  return block;
}

// 50 discarded pairs of the same 150 us, 100 intervals in a row, in the
// middle of the block; the repetition count alarms on the 81st, and on each
// after it.
void add_block_with_fifty_ties_in_the_middle(recording& r,
                                             const std::vector<unsigned char>& block) {
  for (size_t i = 0; i < block.size(); ++i) {
    if (i == 1000)
      for (int tie = 0; tie < 50; ++tie) add_equal_pair(r);
    add_byte(r, block[i]);
  }
}

// Every kept pair measures 100 and 101 us: a clock without jitter.
void add_block_without_jitter(recording& r, const std::vector<unsigned char>& block) {
  for (unsigned char byte : block)
    for (int bit = 7; bit >= 0; --bit) add_bit_from(r, (byte >> bit) & 1, 1.00e-4, 1.01e-4);
}

// Blocks handed off one after another, each with what the loop should have
// counted and the test expected to fail first while it was collected. Each
// is judged afresh: after a block with an alarm, a healthy one is credited
// its estimate. Where the script is add_block, the intervals (100 and 200
// us) pass every interval test, so only the order of the sleeps within the
// pairs can be at fault.
struct block_case {
  const char* name;
  std::vector<unsigned char> bytes;
  void (*script)(recording&, const std::vector<unsigned char>&);
  int64_t pairs;
  int64_t discarded;
  health_test first_alarm;
};

TEST(CollectBlocks, EachBlockCarriesItsPairsDiscardsFirstAlarmEstimateAndCredit) {
  const auto base = spread_block();
  const auto mixed = block_of(0x5a, 0x33);
  const auto mixed_again = with_bytes(mixed, 7, {0x99});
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
  // Half the bits 1, but in runs of four (0xf0: 11110000): three bits in
  // four equal the one before, the serial correlation test.
  std::vector<unsigned char> repeating = base;
  std::fill(repeating.begin(), repeating.begin() + 2250, 0xf0);
  const block_case cases[] = {
      {"ties_in_the_middle", mixed, add_block_with_fifty_ties_in_the_middle, 20050, 50,
       health_test::repetition_count},
      {"healthy_after_an_alarm", mixed_again, add_block, 20000, 0, health_test::none},
      {"without_jitter", mixed, add_block_without_jitter, 20000, 0, health_test::clock_jitter},
      {"three_ties", base, add_block_with_three_ties, 20003, 3, health_test::none},
      {"run_of_35", run_35, add_block, 20000, 0, health_test::bit_repetition_count},
      {"run_of_34", run_34, add_block, 20000, 0, health_test::none},
      {"biased", biased, add_block, 20000, 0, health_test::bit_adaptive_proportion},
      {"repeating", repeating, add_block, 20000, 0, health_test::bit_serial_correlation},
      {"spread_again", base, add_block, 20000, 0, health_test::none},
  };
  recording r;
  r.stop_after = std::size(cases);
  std::string expected_lines;
  for (const auto& c : cases) {
    c.script(r, c.bytes);
    if (c.first_alarm != health_test::none)
      expected_lines += std::string("health test failed: ") + health_test_name(c.first_alarm) +
                        "; this block is credited 0 bits\n";
  }

  testing::internal::CaptureStderr();
  collect_blocks(r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_lines);
  EXPECT_EQ(r.next_interval, r.intervals.size());
  ASSERT_EQ(r.blocks.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const finished_block& block = r.blocks[i];
    SCOPED_TRACE(c.name);
    // The bytes are handed off all the same, and with their estimate.
    EXPECT_EQ(bytes_of(block), c.bytes);
    EXPECT_EQ(block.pairs, c.pairs);
    EXPECT_EQ(block.discarded, c.discarded);
    EXPECT_EQ(block.first_alarm, c.first_alarm);
    const int estimate = estimate_entropy_bits(c.bytes.data(), 2500);
    EXPECT_GT(estimate, 0);
    EXPECT_EQ(block.estimate, estimate);
    EXPECT_EQ(block.credit(), c.first_alarm == health_test::none ? estimate : 0);
  }
}

// Bytes whose bits come from pairs of 100 and 101 us, within the jitter
// test's span, from byte `from` on; the others from pairs of 100 and 200 us.
void add_block_without_jitter_from(recording& r, const std::vector<unsigned char>& block,
                                   size_t from) {
  for (size_t i = 0; i < block.size(); ++i)
    for (int bit = 7; bit >= 0; --bit)
      add_bit_from(r, (block[i] >> bit) & 1, 1.00e-4, i >= from ? 1.01e-4 : 2e-4);
}

// Likewise, up to byte `to`.
void add_block_without_jitter_to(recording& r, const std::vector<unsigned char>& block,
                                 size_t to) {
  for (size_t i = 0; i < block.size(); ++i)
    for (int bit = 7; bit >= 0; --bit)
      add_bit_from(r, (block[i] >> bit) & 1, 1.00e-4, i < to ? 1.01e-4 : 2e-4);
}

// A fault that begins in one block and reaches its test's cutoff early in
// the next: that one is the block that alarms and is credited 0, though
// its own part of the fault would pass, and the first block, which saw only
// the beginning, is credited its estimate.
struct boundary_case {
  const char* name;
  std::function<void(recording&)> script;
  health_test second_alarm;
};

void PrintTo(const boundary_case& c, std::ostream* os) { *os << c.name; }

class AcrossABlockBoundary : public ::testing::TestWithParam<boundary_case> {};

TEST_P(AcrossABlockBoundary, TheNextBlockAlarmsAndIsCreditedZero) {
  recording r;
  r.stop_after = 2;
  GetParam().script(r);
  testing::internal::CaptureStderr();
  collect_blocks(r);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.next_interval, r.intervals.size());
  EXPECT_EQ(r.blocks[0].first_alarm, health_test::none);
  EXPECT_EQ(r.blocks[0].credit(), r.blocks[0].estimate);
  EXPECT_GT(r.blocks[0].estimate, 0);
  EXPECT_EQ(health_test_name(r.blocks[1].first_alarm),
            std::string(health_test_name(GetParam().second_alarm)));
  EXPECT_EQ(r.blocks[1].credit(), 0);
  EXPECT_EQ(lines, std::string("health test failed: ") +
                       health_test_name(GetParam().second_alarm) +
                       "; this block is credited 0 bits\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcrossABlockBoundary,
    ::testing::Values(
        // 20 ones end the first block (0x0f, 0xff, 0xff) and 15 begin the
        // next (0xff, 0xfe): the run reaches 35 on the next block's 15th bit.
        boundary_case{"bit_run_20_then_15",
                      [](recording& r) {
                        add_block(r, with_bytes(spread_block(), 2497, {0x0f, 0xff, 0xff}));
                        add_block(r, with_bytes(spread_block(), 0, {0xff, 0xfe}));
                      },
                      health_test::bit_repetition_count},
        // The last 20 bytes of the first block and the first 30 of the next
        // from pairs within 1 us: 320 intervals and then 480, a stretch of
        // 512 on the next block's 192nd interval.
        boundary_case{"stretch_without_jitter_320_then_480",
                      [](recording& r) {
                        add_block_without_jitter_from(r, spread_block(), 2480);
                        add_block_without_jitter_to(r, spread_block(), 30);
                      },
                      health_test::clock_jitter}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

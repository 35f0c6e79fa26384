#include "random_device.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/random.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "entropy_estimate.h"
#include "system_calls.h"
#include "test_support.h"

namespace {

// A block from the kernel's own generator, whose bytes no other block
// shares.
std::vector<unsigned char> kernel_random_block() {
  std::vector<unsigned char> block(2500);
  size_t filled = 0;
  while (filled < block.size()) {
    const ssize_t got = getrandom(block.data() + filled, block.size() - filled, 0);
    if (got > 0) filled += got;
  }
  return block;
}

class RandomDevice : public ::testing::Test {
 protected:
  void TearDown() override {
    if (random_device_fd > 2) close(random_device_fd);
    random_device_fd = -1;
  }
};

TEST_F(RandomDevice, OpensTheKernelsDeviceForWriting) {
  ASSERT_EQ(open_random_device(), 0);
  EXPECT_GE(random_device_fd, 0);
  EXPECT_EQ(fcntl(random_device_fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(close_random_device(), 0);
  random_device_fd = -1;
}

TEST_F(RandomDevice, FailedOpenIsReportedWithItsErrorNumber) {
  // With every descriptor below the limit in use, the open meets EMFILE.
  const auto result = run_in_child([] {
    const int lowest_free = dup(0);
    close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) return 100;
    const int result = open_random_device();
    return result == EMFILE && random_device_fd == -1 ? 0 : 101;
  });
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, "Failed to open /dev/random: 24\n");
}

// The requests go to the stand-in pool, which answers as the kernel would
// and records what it received: each case runs in a child whose entropy
// requests the pool intercepts.
TEST_F(RandomDevice, HandsOverTheWholeBlockWithItsCredit) {
  entropy_pool_stand_in pool;
  const auto block = kernel_random_block();
  const auto result = run_against_pool(pool, [&] {
    if (open_random_device() != 0) return 100;
    return kernel_rng_add_entropy(block.data(), 2500, 19990) +
           kernel_rng_add_entropy(block.data(), 2500, 0);
  });
  EXPECT_EQ(describe_status(result.status), "exit status 0");
  EXPECT_EQ(result.standard_error, "");
  const auto requests = pool.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const pool_request& request : requests) {
    EXPECT_EQ(request.code, static_cast<unsigned long>(RNDADDENTROPY)) << describe_request(request);
    EXPECT_EQ(request.buf_size, 2500) << describe_request(request);
    EXPECT_TRUE(request.payload == block) << describe_request(request);
  }
  EXPECT_EQ(requests[0].entropy_count, 19990);
  EXPECT_EQ(requests[1].entropy_count, 0);
}

TEST_F(RandomDevice, UnprivilegedCallerIsRefused) {
  entropy_pool_stand_in pool;
  const auto result = run_against_pool(pool, [] {
    if (open_random_device() != 0) return 100;
    // Leaving uid 0 for good clears every capability, CAP_SYS_ADMIN with it.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) == -1) return 101;
    const auto block = kernel_random_block();
    return kernel_rng_add_entropy(block.data(), 2500, 19996);
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), EPERM);
  EXPECT_EQ(result.standard_error, "ioctl(RNDADDENTROPY) failed: 1\n");
}

TEST_F(RandomDevice, AnotherDeviceGivesItsError) {
  entropy_pool_stand_in pool;
  const auto result = run_against_pool(pool, [] {
    random_device_fd = open("/dev/null", O_WRONLY);
    if (random_device_fd < 0) return 100;
    const auto block = kernel_random_block();
    return kernel_rng_add_entropy(block.data(), 2500, 19996);
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), ENOTTY);
  EXPECT_EQ(result.standard_error, "ioctl(RNDADDENTROPY) failed: 25\n");
}

void* refuse_allocation(size_t) { return nullptr; }

TEST_F(RandomDevice, FailedRecordAllocationIsReportedWithTheLength) {
  entropy_pool_stand_in pool;
  const auto result = run_against_pool(pool, [] {
    system_calls.allocate = refuse_allocation;
    const auto block = kernel_random_block();
    return kernel_rng_add_entropy(block.data(), 2500, 19996) == -1 ? 0 : 100;
  });
  EXPECT_EQ(describe_status(result.status), "exit status 0");
  // Nothing else was attempted: a request would add a line, and reach the
  // pool.
  EXPECT_EQ(result.standard_error,
            "malloc failure in kernel_rng_add_entropy_no_bitcount_increase(2500)\n");
  EXPECT_TRUE(pool.requests().empty()) << describe_request(pool.requests().front());
}

class WaitForPoolDemand : public RandomDevice {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(ends_), 0); }
  void TearDown() override {
    close(ends_[0]);
    close(ends_[1]);
    RandomDevice::TearDown();
  }
  int ends_[2];
};

TEST_F(WaitForPoolDemand, ReturnsAtOnceWhenWritable) {
  random_device_fd = dup(ends_[1]);
  // In a child, so that a wait that does not return fails the test instead
  // of holding it.
  const pid_t child = start_child({}, [] {
    wait_for_pool_demand();
    return 0;
  });
  EXPECT_EQ(describe_status(wait_for_exit(child, 10)), "exit status 0");
}

// The wait on the device's descriptor, a low one or one above 1024 (which
// a select set cannot hold): not pending and blocked while the pipe is
// full, returning once it is drained.
class WaitOnDescriptor : public WaitForPoolDemand, public ::testing::WithParamInterface<int> {};

TEST_P(WaitOnDescriptor, BlocksUntilTheDescriptorBecomesWritable) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int number = GetParam();
  if (number != 0) {
    if (saved.rlim_max <= static_cast<rlim_t>(number))
      GTEST_SKIP() << "the hard descriptor limit is at most " << number;
    const rlimit raised{static_cast<rlim_t>(number) + 1, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  fcntl(ends_[1], F_SETFL, O_NONBLOCK);
  const std::vector<char> chunk(65536, 'x');
  while (write(ends_[1], chunk.data(), chunk.size()) > 0) {
  }
  random_device_fd = number == 0 ? dup(ends_[1]) : dup2(ends_[1], number);
  ASSERT_GT(random_device_fd, 2);
  if (number != 0) {
    ASSERT_EQ(random_device_fd, number);
  }
  EXPECT_FALSE(pool_demand_pending());

  std::atomic<bool> drained{false};
  std::thread reader([&] {
    usleep(200 * 1000);
    drained = true;
    fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    std::vector<char> sink(65536);
    while (read(ends_[0], sink.data(), sink.size()) > 0) {
    }
  });
  wait_for_pool_demand();
  EXPECT_TRUE(drained) << "returned while the pipe was still full";
  reader.join();
  EXPECT_TRUE(pool_demand_pending());
  close(random_device_fd);
  random_device_fd = -1;
  setrlimit(RLIMIT_NOFILE, &saved);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, WaitOnDescriptor, ::testing::Values(0, 1500),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("low") : std::string("above_1024");
                         });

TEST_F(WaitForPoolDemand, IsPendingOnlyWhileTheDescriptorIsWritableWithoutError) {
  random_device_fd = dup(ends_[1]);
  EXPECT_TRUE(pool_demand_pending());
  fcntl(ends_[1], F_SETFL, O_NONBLOCK);
  const std::vector<char> chunk(65536, 'x');
  while (write(ends_[1], chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_FALSE(pool_demand_pending()) << "full";
  // A reader that has gone is an error condition, which the wait reports.
  close(ends_[0]);
  ends_[0] = -1;
  EXPECT_FALSE(pool_demand_pending()) << "reader gone";
  close(random_device_fd);
  EXPECT_FALSE(pool_demand_pending()) << "closed";
  random_device_fd = -1;
}

TEST_F(WaitForPoolDemand, ClosedDescriptorIsFatal) {
  random_device_fd = dup(ends_[1]);
  close(random_device_fd);
  EXPECT_EXIT(wait_for_pool_demand(), testing::ExitedWithCode(1),
              "^select\\(\\) bang: errno=9 \\(if applicable\\) -> Bad file descriptor\n$");
}

TEST_F(WaitForPoolDemand, DeviceErrorIsFatalRatherThanASpin) {
  // A pipe whose reader is gone reports an error condition on every poll.
  random_device_fd = dup(ends_[1]);
  close(ends_[0]);
  ends_[0] = -1;
  EXPECT_EXIT(wait_for_pool_demand(), testing::ExitedWithCode(1),
              "^select\\(\\) bang: errno=5 \\(if applicable\\) -> Input/output error\n$");
}

}  // namespace

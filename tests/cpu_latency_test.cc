#include "cpu_latency.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Each case runs in a child: a held request and the standard streams that a
// case closes would otherwise carry over into the other tests.

class CpuLatency : public ::testing::Test {
 protected:
  // Decided from the machine, not from the code under test, which would
  // make a broken request skip instead of fail.
  void SetUp() override {
    const std::string why_not = why_no_latency_device();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
};

// The kernel's current latency limit, read from the device: the smallest
// of all held requests.
int32_t current_limit() {
  const int fd = open("/dev/cpu_dma_latency", O_RDONLY | O_CLOEXEC);
  int32_t limit = -1;
  if (fd == -1 || read(fd, &limit, sizeof limit) != sizeof limit) limit = -1;
  if (fd != -1) close(fd);
  return limit;
}

TEST_F(CpuLatency, HeldRequestIsZeroOnOneDescriptorUntilReleased) {
  const auto result = run_in_child([] {
    cpu_latency_request request;
    if (hold_cpu_latency_request(request) != 0) return 100;
    const int held = request.fd;
    if (held <= 2 || !(fcntl(held, F_GETFD) & FD_CLOEXEC)) return 101;
    // The kernel has taken it: nothing is allowed to take longer than 0 us.
    if (current_limit() != 0) return 102;
    // Holding again opens nothing new.
    if (hold_cpu_latency_request(request) != 0 || request.fd != held) return 103;
    release_cpu_latency_request(request);
    if (request.fd != -1 || fcntl(held, F_GETFD) != -1) return 104;
    release_cpu_latency_request(request);
    // Held again after a release, for the next block.
    return hold_cpu_latency_request(request) == 0 && request.fd > 2 ? 0 : 105;
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, "");
}

TEST_F(CpuLatency, NeverTakesAStandardStreamsNumber) {
  const auto result = run_in_child([] {
    cpu_latency_request request;
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    if (hold_cpu_latency_request(request) != 0) return 100;
    return request.fd > 2 && fcntl(STDIN_FILENO, F_GETFD) == -1 ? 0 : 101;
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, "");
}

TEST(CpuLatencyRefused, IsOneLineOnceAndNeverTriedAgain) {
  if (access("/dev/cpu_dma_latency", F_OK) != 0) GTEST_SKIP() << "no /dev/cpu_dma_latency here";
  // The device is root's: any other user is refused by the kernel.
  const auto result = run_in_child([] {
    cpu_latency_request request;
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 100;
    for (int attempt = 0; attempt < 3; ++attempt)
      if (hold_cpu_latency_request(request) != EACCES || request.fd != -1) return 101;
    release_cpu_latency_request(request);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.standard_error, "Failed to open /dev/cpu_dma_latency: 13\n");
}

}  // namespace

#include "crediting_privilege.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// The sets a case leaves this process's CAP_SYS_ADMIN in.
struct privilege_sets_case {
  const char* name;
  bool effective;
  bool permitted;
  int holds;             // what holds_crediting_capability must say
  const char* warning;   // what warn_without_crediting_capability writes
};

void PrintTo(const privilege_sets_case& c, std::ostream* os) { *os << c.name; }

class CreditingPrivilege : public ::testing::TestWithParam<privilege_sets_case> {};

// Sets CAP_SYS_ADMIN in the effective and permitted sets as asked, every
// other capability kept as it is.
bool set_sys_admin(bool effective, bool permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) == -1) return false;
  auto& word = sets[CAP_TO_INDEX(CAP_SYS_ADMIN)];
  const unsigned bit = CAP_TO_MASK(CAP_SYS_ADMIN);
  word.effective = effective ? word.effective | bit : word.effective & ~bit;
  word.permitted = permitted ? word.permitted | bit : word.permitted & ~bit;
  return syscall(SYS_capset, &header, sets) == 0;
}

// The kernel asks for the capability in the effective set: one held only as
// permitted, which a program may raise but has not, does not credit.
TEST_P(CreditingPrivilege, IsTheEffectiveSetsCapability) {
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find("CapEff:\t");
  if (at == std::string::npos ||
      !((std::stoull(status.substr(at + 8, 16), nullptr, 16) >> CAP_SYS_ADMIN) & 1))
    GTEST_SKIP() << "changing the capability sets needs CAP_SYS_ADMIN to start from";
  const auto result = run_in_child([] {
    if (!set_sys_admin(GetParam().effective, GetParam().permitted)) return 100;
    if (holds_crediting_capability() != GetParam().holds) return 101;
    warn_without_crediting_capability();
    return 0;
  });
  EXPECT_EQ(describe_status(result.status), "exit status 0");
  EXPECT_EQ(result.standard_error, GetParam().warning);
}

const char kWarning[] =
    "not privileged to credit entropy (CAP_SYS_ADMIN): the kernel will refuse the first block, "
    "which ends the daemon\n";

INSTANTIATE_TEST_SUITE_P(
    Sets, CreditingPrivilege,
    ::testing::Values(privilege_sets_case{"effective_and_permitted", true, true, 1, ""},
                      privilege_sets_case{"permitted_only", false, true, 0, kWarning},
                      privilege_sets_case{"neither", false, false, 0, kWarning}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

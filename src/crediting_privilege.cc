#include "crediting_privilege.h"

#include <cerrno>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diagnostics.h"

int holds_crediting_capability() {
  // Called directly: the C library has no wrapper, and libcap would be a
  // dependency for one call. Version 3 describes 64 capabilities in two
  // words; CAP_SYS_ADMIN (21) is in the first.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  errno = 0;
  if (syscall(SYS_capget, &header, sets) == -1) return -1;
  return (sets[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

void warn_without_crediting_capability() {
  if (holds_crediting_capability() == 0)
    write_diagnostic(
        "not privileged to credit entropy (CAP_SYS_ADMIN): the kernel will refuse the first "
        "block, which ends the daemon\n");
}

// The readers' sandbox and the second step of every program. The
// readers' filters come built (reading_filters.h, made from
// sandbox_rules.cpp when the programs are built): building one at run
// time with libseccomp took a tenth of a millisecond of every run.
#include "platform/sandbox.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "reading_filters.h"

namespace {

// Landlock's file-system rights by the ABI version that brought them:
// 13 in the first, REFER in the second, TRUNCATE in the third, IOCTL_DEV
// in the fifth.
std::uint64_t file_system_rights(long abi) {
  int rights = abi >= 5 ? 16 : abi >= 3 ? 15 : abi >= 2 ? 14 : 13;
  return (std::uint64_t{1} << rights) - 1;
}
constexpr std::uint64_t make_regular = std::uint64_t{1} << 8;
constexpr std::uint64_t remove_file = std::uint64_t{1} << 5;
constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

struct ruleset_attr {
  std::uint64_t handled_access_fs;
};

struct __attribute__((packed)) path_beneath_attr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

long landlock_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  return abi < 0 ? 0 : abi;
}

// A ruleset that handles every right the kernel knows and grants
// `allowed` beneath `directory_fd` (none when it is -1), enforced.
void enforce_landlock(int directory_fd, std::uint64_t allowed) {
  long abi = landlock_abi();
  if (abi == 0) {
    return;
  }
  ruleset_attr attr{file_system_rights(abi)};
  long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) {
    return;
  }
  auto fd = static_cast<int>(ruleset);
  if (directory_fd >= 0) {
    path_beneath_attr rule{allowed & attr.handled_access_fs, directory_fd};
    (void)syscall(SYS_landlock_add_rule, fd, rule_path_beneath, &rule, 0);
  }
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  (void)syscall(SYS_landlock_restrict_self, fd, 0);
  close(fd);
}

template <std::size_t length>
void load(sock_filter (&program)[length]) {
  static_assert(length <= BPF_MAXINSNS);
  sock_fprog filter{static_cast<unsigned short>(length), program};
  // The kernel would otherwise turn on its speculative store bypass
  // mitigation for a filtered process, which slows every system call;
  // without the filter the process runs without it, and stays so. A
  // kernel that does not know the flag takes the filter without it, and
  // one without seccomp none: the run goes on.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) != 0 &&
      errno == EINVAL) {
    (void)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
  }
}

}  // namespace

void restrict_to_reading(bool may_open) {
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (may_open) {
    load(reading_filter_with_open);
  } else {
    load(reading_filter_without_open);
  }
}

void close_file_system() {
  enforce_landlock(-1, 0);
}

void close_file_system_but(int directory_fd) {
  enforce_landlock(directory_fd, make_regular | remove_file);
}

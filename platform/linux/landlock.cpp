// Step 2 of the sandbox: a Landlock ruleset. It needs no library, so every
// sandboxed build has it, with or without the system-call filter.
#include "platform/sandbox.h"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

// File-system rights of later ABIs than Debian 12's header knows.
constexpr std::uint64_t access_fs_truncate = std::uint64_t{1} << 14;   // ABI 3
constexpr std::uint64_t access_fs_ioctl_dev = std::uint64_t{1} << 15;  // ABI 5

constexpr std::uint64_t first_abi_rights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// Every file-system right the kernel's ABI version knows: a ruleset must
// handle a right for the domain to refuse it.
std::uint64_t file_system_rights(long abi) {
  std::uint64_t rights = first_abi_rights;
  if (abi >= 2) {
    rights |= LANDLOCK_ACCESS_FS_REFER;
  }
  if (abi >= 3) {
    rights |= access_fs_truncate;
  }
  if (abi >= 5) {
    rights |= access_fs_ioctl_dev;
  }
  return rights;
}

long landlock_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : abi;
}

// A ruleset that handles every right the kernel knows and grants
// `allowed` beneath `directory_fd` (none when it is -1), enforced.
void enforce_landlock(int directory_fd, std::uint64_t allowed) {
  long abi = landlock_abi();
  if (abi == 0) {
    return;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = file_system_rights(abi);
  long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) {
    return;
  }
  auto fd = static_cast<int>(ruleset);
  if (directory_fd >= 0) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = allowed & attr.handled_access_fs;
    rule.parent_fd = directory_fd;
    (void)syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  }
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  (void)syscall(SYS_landlock_restrict_self, fd, 0);
  close(fd);
}

}  // namespace

void close_file_system() {
  enforce_landlock(-1, 0);
}

void close_file_system_but(int directory_fd) {
  enforce_landlock(directory_fd, LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE);
}

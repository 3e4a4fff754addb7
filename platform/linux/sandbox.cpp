#include "platform/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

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

void allow(scmp_filter_ctx filter, int call) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
}

// The calls every program makes after step 1: reading what is open or
// may be opened, memory that never becomes executable, the end of the
// run, and the second step.
void allow_common(scmp_filter_ctx filter) {
  for (int call : {SCMP_SYS(read),
                   SCMP_SYS(pread64),
                   SCMP_SYS(readv),
                   SCMP_SYS(close),
                   SCMP_SYS(fstat),
                   SCMP_SYS(newfstatat),
                   SCMP_SYS(statx),
                   SCMP_SYS(lseek),
                   SCMP_SYS(getdents64),
                   SCMP_SYS(readlinkat),
                   SCMP_SYS(fcntl),
                   SCMP_SYS(brk),
                   SCMP_SYS(munmap),
                   SCMP_SYS(mremap),
                   SCMP_SYS(madvise),
                   SCMP_SYS(futex),
                   SCMP_SYS(exit_group),
                   SCMP_SYS(exit),
                   SCMP_SYS(rt_sigreturn),
                   SCMP_SYS(clock_gettime),
                   SCMP_SYS(landlock_create_ruleset),
                   SCMP_SYS(landlock_add_rule),
                   SCMP_SYS(landlock_restrict_self)}) {
    allow(filter, call);
  }
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
  // prctl only to ask for no new privileges again, as step 2 does.
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                         SCMP_A0(SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS));
}

// What the scan's worker threads need to start, run and end, and nothing
// that starts a process. A filter cannot read clone3's flags, which it
// takes in memory, so clone3 fails as if the kernel lacked it and the C
// library falls back to clone, which is allowed only for a thread: a new
// process would need CLONE_THREAD unset.
void allow_threads(scmp_filter_ctx filter) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  for (int call : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_yield)}) {
    allow(filter, call);
  }
}

void allow_writes_to(scmp_filter_ctx filter, int fd) {
  for (int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
  }
}

void allow_opening_for_reading(scmp_filter_ctx filter) {
  constexpr scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC;
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0));
}

// A filter under which every other call fails with EPERM, or nullptr.
scmp_filter_ctx reading_filter(bool may_open) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) {
    return nullptr;
  }
  // The kernel would otherwise turn on its speculative store bypass
  // mitigation for a filtered process, which slows every system call;
  // without the filter the process runs without it, and stays so.
  (void)seccomp_attr_set(filter, SCMP_FLTATR_CTL_SSB, 1);
  // A binary tree of system call numbers: the kernel tries the filter
  // once for every call when it installs it, and on every call after, so
  // a linear list costs about 0.25 ms at the start and more on each call.
  (void)seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  allow_common(filter);
  allow_writes_to(filter, STDOUT_FILENO);
  allow_writes_to(filter, STDERR_FILENO);
  if (may_open) {
    allow_opening_for_reading(filter);
    allow_threads(filter);
  }
  return filter;
}

void load(scmp_filter_ctx filter) {
  if (filter == nullptr) {
    return;
  }
  (void)seccomp_load(filter);  // a kernel without seccomp: the run goes on
  seccomp_release(filter);
}

}  // namespace

void restrict_to_reading(bool may_open) {
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  load(reading_filter(may_open));
}

void restrict_to_recording(int directory_fd, int file_fd) {
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  scmp_filter_ctx filter = reading_filter(true);
  if (filter == nullptr) {
    return;
  }
  allow_writes_to(filter, file_fd);
  auto directory = static_cast<scmp_datum_t>(directory_fd);
  for (int fd : {file_fd, directory_fd}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fsync), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
  }
  for (int call : {SCMP_SYS(renameat), SCMP_SYS(renameat2)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 2, SCMP_A0(SCMP_CMP_EQ, directory),
                           SCMP_A2(SCMP_CMP_EQ, directory));
  }
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(unlinkat), 2,
                         SCMP_A0(SCMP_CMP_EQ, directory), SCMP_A2(SCMP_CMP_EQ, 0));
  load(filter);
}

void close_file_system() {
  enforce_landlock(-1, 0);
}

void close_file_system_but(int directory_fd) {
  enforce_landlock(directory_fd, make_regular | remove_file);
}

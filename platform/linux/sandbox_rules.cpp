// The rules of the programs' seccomp filters, in libseccomp's terms.
#include "platform/linux/sandbox_rules.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace {

// fdopendir, which the scan opens its folders with, asks a descriptor's
// flags and sets close-on-exec. Nothing else: F_SETOWN, F_SETSIG and
// O_ASYNC would have the kernel signal any process as the run writes, and
// F_DUPFD would copy a descriptor onto a number the run may write to.
void allow_descriptor_flags(scmp_filter_ctx filter) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, int_argument(1, F_GETFL));
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2, int_argument(1, F_SETFD),
                         int_argument(2, FD_CLOEXEC));
}

}  // namespace

scmp_filter_ctx refusing_filter() {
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
  return filter;
}

void allow(scmp_filter_ctx filter, int call) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
}

scmp_arg_cmp int_argument(unsigned index, int value) {
  return scmp_arg_cmp{index, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFU, static_cast<std::uint32_t>(value)};
}

void allow_memory_never_executable(scmp_filter_ctx filter) {
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
}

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
  allow_memory_never_executable(filter);
  allow_descriptor_flags(filter);
  // prctl only to ask for no new privileges again, as step 2 does.
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                         SCMP_A0(SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS));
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

// A filter cannot read clone3's flags, which it takes in memory, so
// clone3 fails as if the kernel lacked it and the C library falls back
// to clone, which is allowed only for a thread: a new process would need
// CLONE_THREAD unset.
void allow_threads(scmp_filter_ctx filter) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  for (int call : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_yield)}) {
    allow(filter, call);
  }
}

scmp_filter_ctx reading_filter(bool may_open) {
  scmp_filter_ctx filter = refusing_filter();
  if (filter == nullptr) {
    return nullptr;
  }
  allow_common(filter);
  allow_writes_to(filter, STDOUT_FILENO);
  allow_writes_to(filter, STDERR_FILENO);
  if (may_open) {
    allow_opening_for_reading(filter);
    allow_threads(filter);
  }
  return filter;
}

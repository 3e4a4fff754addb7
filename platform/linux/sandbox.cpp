// Step 1 of the sandbox: no new privileges and a seccomp filter. Step 2,
// Landlock, is in landlock.cpp.
#include "platform/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "platform/locale_text.h"

namespace {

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
  allow_common(filter);
  allow_writes_to(filter, STDOUT_FILENO);
  allow_writes_to(filter, STDERR_FILENO);
  if (may_open) {
    allow_opening_for_reading(filter);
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

// The locale's conversions load code of their own, which the filter
// would refuse: they are set up first.
void restrict_to_reading(bool may_open) {
  prepare_locale_text();
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  load(reading_filter(may_open));
}

void restrict_to_recording(int directory_fd, int file_fd) {
  prepare_locale_text();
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

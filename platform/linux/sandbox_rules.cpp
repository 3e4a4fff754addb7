// The rules of the programs' seccomp filters, in libseccomp's terms.
#include "platform/linux/sandbox_rules.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace {

// The low 32 bits of an int argument but those in `ignored`.
scmp_arg_cmp int_argument_but(unsigned index, std::uint32_t ignored, int value) {
  return scmp_arg_cmp{index, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFU & ~ignored,
                      static_cast<std::uint32_t>(value)};
}

// All 64 bits of an argument equal to `value`. libseccomp's SCMP_A0 and
// the others leave the second datum, which equality does not read,
// without its initializer, which some compilers warn of.
scmp_arg_cmp argument_equal_to(unsigned index, scmp_datum_t value) {
  return scmp_arg_cmp{index, SCMP_CMP_EQ, value, 0};
}

void allow_with(scmp_filter_ctx filter, int call, scmp_arg_cmp argument) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, argument);
}

// fdopendir, which the scan opens its folders with, asks a descriptor's
// flags and sets close-on-exec. Nothing else: F_SETOWN, F_SETSIG and
// O_ASYNC would have the kernel signal any process as the run writes, and
// F_DUPFD would copy a descriptor onto a number the run may write to.
void allow_descriptor_flags(scmp_filter_ctx filter) {
  allow_with(filter, SCMP_SYS(fcntl), int_argument(1, F_GETFL));
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2, int_argument(1, F_SETFD),
                         int_argument(2, FD_CLOEXEC));
}

// The flags glibc's pthread_create starts every thread with.
constexpr int thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                             CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                             CLONE_CHILD_CLEARTID;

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
  return int_argument_but(index, 0, value);
}

// A shared mapping of a file open for writing would write to it; none of
// the C library's mappings is shared. A refused mremap makes realloc
// copy, and a refused madvise of anything but MADV_DONTNEED (the
// MADV_HUGEPAGE of a GLIBC_TUNABLES setting) leaves malloc as it was.
void allow_memory(scmp_filter_ctx filter) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 2,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_TYPE, MAP_PRIVATE));
  allow_with(filter, SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  allow_with(filter, SCMP_SYS(mremap), int_argument(3, MREMAP_MAYMOVE));
  allow_with(filter, SCMP_SYS(madvise), int_argument(2, MADV_DONTNEED));
  allow(filter, SCMP_SYS(brk));
  allow(filter, SCMP_SYS(munmap));
}

// Process-private or not, timed by either clock: glibc's locks wait and wake,
// its condition variables and pthread_join wait on a bitset. Never the
// requeueing, wake-op and priority-inheritance operations.
void allow_waiting(scmp_filter_ctx filter) {
  for (int operation : {FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_BITSET}) {
    allow_with(filter, SCMP_SYS(futex),
               int_argument_but(1, FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, operation));
  }
}

// An offset may be shared with the caller's descriptor, so none moves.
void allow_asking_position(scmp_filter_ctx filter) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(lseek), 2, argument_equal_to(1, 0),
                         int_argument(2, SEEK_CUR));
}

void allow_common(scmp_filter_ctx filter) {
  for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(close),
                   SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(getdents64),
                   SCMP_SYS(readlinkat), SCMP_SYS(exit_group), SCMP_SYS(exit),
                   SCMP_SYS(rt_sigreturn), SCMP_SYS(landlock_create_ruleset),
                   SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self)}) {
    allow(filter, call);
  }
  allow_memory(filter);
  allow_waiting(filter);
  allow_asking_position(filter);
  allow_descriptor_flags(filter);
  // prctl only to ask for no new privileges again, as step 2 does.
  allow_with(filter, SCMP_SYS(prctl), argument_equal_to(0, PR_SET_NO_NEW_PRIVS));
}

void allow_writes_to(scmp_filter_ctx filter, int fd) {
  for (int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
    allow_with(filter, call, argument_equal_to(0, static_cast<scmp_datum_t>(fd)));
  }
}

// Never through a link that ends the path: /proc/PID/fd/N, map_files and
// the like would reach another process's pipes, sockets and terminals,
// whose waiting bytes a read takes from it.
void allow_opening_for_reading(scmp_filter_ctx filter) {
  constexpr scmp_datum_t checked = O_ACCMODE | O_CREAT | O_TRUNC | O_NOFOLLOW;
  allow_with(filter, SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, checked, O_NOFOLLOW));
}

// A filter cannot read clone3's flags, which it takes in memory, so
// clone3 fails as if the kernel lacked it and the C library falls back
// to clone, which is allowed only with the flags of a thread: never a
// process, a namespace or a vfork. A C library that starts threads
// otherwise gets EPERM, and the scan goes on with fewer workers.
void allow_threads(scmp_filter_ctx filter) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  allow_with(filter, SCMP_SYS(clone), int_argument(0, thread_flags));
  for (int call : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask)}) {
    allow(filter, call);
  }
  // Only the process itself, whose CPUs cap the workers.
  allow_with(filter, SCMP_SYS(sched_getaffinity), int_argument(0, 0));
  // Only a descriptor table of the thread's own, a copy of the one it
  // shared: never a namespace, nor anything else shared given up. The
  // kernel reads all 64 bits of the flags, so all are compared.
  allow_with(filter, SCMP_SYS(unshare), argument_equal_to(0, CLONE_FILES));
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

// The rules of the programs' seccomp filters, in libseccomp's terms. The
// readers' filters are built from them when the programs are built
// (export_reading_filters.cpp), so that a reader only hands the kernel
// its BPF; the recorder's filters add rules that name descriptors and a
// process known only when it runs, so they are built then
// (recording_sandbox.cpp).
//
// Every call a filter allows, it allows with the arguments that the run
// and the C library (glibc 2.36) were seen to pass, under strace, in
// every mode of the three programs; anything else fails with EPERM. A
// call is allowed whatever its arguments only where each of its forms
// reaches nothing the process does not hold already. The filters are:
// Z zorvel, R zorvel-replay, S the recorder's scanner (and
// `zorvel-snapshot -`), C the recorder itself.
//
// read, readv, pread64 (ZRS): any. What is open; the C library's other
//   forms of read reach no more.
// getdents64, readlinkat (ZRS): any. The scan's folders and exe links.
// newfstatat, fstat, statx (ZRSC): any. The C library's fstat (fdopendir,
//   the recording's size) is newfstatat on x86-64; fstat and statx are
//   its forms on other versions and machines.
// close (ZRSC): any.
// openat (ZS): never O_WRONLY, O_RDWR, O_CREAT or O_TRUNC, and always
//   O_NOFOLLOW: a link that ends the path, such as /proc/PID/fd/0, is
//   never followed, so that no other process's pipe, socket or terminal
//   is reached through it and its waiting bytes read away. The scan opens
//   no such link (a process's exe link it reads with readlinkat). Links
//   within a path are still followed, /proc/PID/root/ and cwd/ among
//   them, and so are named FIFOs and terminals by their own paths.
// write, writev: 1 and 2 (ZR); the output and 2 (S); 2 (C).
// lseek (ZRSC): offset 0 from SEEK_CUR, asking where a descriptor stands,
//   as the recorder asks its file's length. An offset may be shared with
//   the caller's descriptor, so none is moved.
// fcntl (ZRS): F_GETFL, and F_SETFD with FD_CLOEXEC: fdopendir asks a
//   folder's flags and sets it close-on-exec. Never F_SETOWN, F_SETOWN_EX,
//   F_SETSIG or F_SETFL, whose O_ASYNC has the kernel signal any process
//   that the run names whenever it writes; never F_DUPFD or
//   F_DUPFD_CLOEXEC, which would put a descriptor that may not be written
//   on a number that may.
// mmap (ZRSC): never PROT_EXEC, and MAP_PRIVATE only: the heap and the
//   threads' stacks. A shared mapping of a file open for writing would
//   write to it.
// mprotect (ZRSC): never PROT_EXEC. A thread's stack, above its guard.
// mremap (ZRSC): MREMAP_MAYMOVE only, as realloc moves a large block;
//   refused, it copies.
// madvise (ZRSC): MADV_DONTNEED only: malloc's arenas shrink, and a
//   thread's stack is given back as it ends. The MADV_HUGEPAGE of a
//   GLIBC_TUNABLES setting is refused, and malloc goes on without it.
// brk, munmap (ZRSC): any. The heap.
// futex (ZRSC): FUTEX_WAIT, FUTEX_WAKE and FUTEX_WAIT_BITSET, private or
//   not, timed by either clock: glibc's locks, condition variables and
//   pthread_join. Never the requeueing, wake-op or priority-inheritance
//   operations, the kernel's most attacked futex code.
// clone (ZS): exactly the flags of glibc's pthread_create: never a
//   process, a namespace or a vfork. Another C library's threads fail,
//   and the scan goes on with fewer workers.
// clone3 (ZS): fails with ENOSYS, its flags being in memory a filter
//   cannot read, so that glibc falls back to clone.
// set_robust_list, rseq (ZS): any. A new thread registers its own.
// rt_sigprocmask (ZSC): any. It changes the calling thread's own mask
//   only; pthread_create blocks every signal and restores the mask, the
//   recorder's handlers block and unblock, and there is no other kind.
// sched_getaffinity (ZS): pid 0, the process itself: its CPUs cap the
//   workers.
// unshare (ZS): exactly CLONE_FILES, all 64 bits of the flags compared:
//   each scan worker takes a descriptor table of its own, a copy, so that
//   no two wait on one table's lock for every open and close. It reaches
//   nothing the process does not hold already; every other flag (a
//   namespace, the file system's root, System V semaphores) is refused.
// prctl (ZRS): PR_SET_NO_NEW_PRIVS, which step 2 asks again.
// landlock_create_ruleset, landlock_add_rule, landlock_restrict_self
//   (ZRS): any. Step 2; a ruleset only narrows what is allowed.
// exit, exit_group, rt_sigreturn (ZRSC): any.
// rt_sigaction (SC): SIGHUP, SIGINT, SIGPIPE and SIGTERM, put back to
//   their default so that the process ends as the signal would end it.
// kill, tgkill (SC): the process itself; and SIGKILL to the scanner (C).
// getpid, gettid (SC): any, for raise().
// clock_gettime (S): CLOCK_REALTIME and CLOCK_BOOTTIME, where the vDSO
//   cannot answer: the recording's header holds when the scan ran.
// wait4, waitid (C): the scanner.
// fchown, fchmod, fsync (C): the new file, and fsync the folder: FILE's
//   owner and mode are kept, and both are synced.
// linkat, renameat, renameat2, unlinkat (C): within the folder, to name
//   the new file and remove its temporary name.
//
// glibc's first pthread_create sets a handler of SIGRT_1, for set*id()
// across threads; it is refused, and nothing calls set*id() after step 1.
#pragma once

#include <seccomp.h>

// A filter under which every call not yet allowed fails with EPERM, or
// nullptr.
scmp_filter_ctx refusing_filter();

// Allows `call` whatever its arguments.
void allow(scmp_filter_ctx filter, int call);

// An int argument compared on its low 32 bits only, whatever the caller
// left in the register's upper half (AT_FDCWD is negative).
scmp_arg_cmp int_argument(unsigned index, int value);

// The heap and the threads' stacks: memory that is private and never
// executable.
void allow_memory(scmp_filter_ctx filter);

// The futex operations of the C library's locks and joins.
void allow_waiting(scmp_filter_ctx filter);

// lseek only to ask where a descriptor stands.
void allow_asking_position(scmp_filter_ctx filter);

// The calls every program makes after step 1: reading what is open or
// may be opened, the memory above, the end of the run, and the second
// step.
void allow_common(scmp_filter_ctx filter);

// Allows write and writev to `fd`.
void allow_writes_to(scmp_filter_ctx filter, int fd);

// Allows opening files for reading only.
void allow_opening_for_reading(scmp_filter_ctx filter);

// What the scan's worker threads need to start, run and end, and nothing
// that starts a process.
void allow_threads(scmp_filter_ctx filter);

// A filter under which every call but those a reader makes fails with
// EPERM, or nullptr: the common calls and writing to standard output and
// standard error. With `may_open`, files may be opened for reading and
// the scan's worker threads may start.
scmp_filter_ctx reading_filter(bool may_open);

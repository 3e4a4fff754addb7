// The rules of the programs' seccomp filters, in libseccomp's terms. The
// readers' filters are built from them when the programs are built
// (export_reading_filters.cpp), so that a reader only hands the kernel
// its BPF; the recorder's filters add rules that name descriptors and a
// process known only when it runs, so they are built then
// (recording_sandbox.cpp).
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

// Allows mmap and mprotect of memory that is never executable.
void allow_memory_never_executable(scmp_filter_ctx filter);

// The calls every program makes after step 1: reading what is open or
// may be opened, memory that never becomes executable, the end of the
// run, and the second step.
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

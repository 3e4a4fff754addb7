// The rules of the programs' seccomp filters, in libseccomp's terms. The
// readers' filters are built from them when the programs are built
// (export_reading_filters.cpp), so that a reader only hands the kernel
// its BPF; the recorder's filter adds rules that name descriptors known
// only when it runs, so it is built then.
#pragma once

#include <seccomp.h>

// A filter under which every call but those a reader makes fails with
// EPERM, or nullptr: reading, memory that never becomes executable,
// writing to standard output and standard error, the end of the run and
// the sandbox's second step. With `may_open`, files may be opened for
// reading and the scan's worker threads may start.
scmp_filter_ctx reading_filter(bool may_open);

// Allows write and writev to `fd`.
void allow_writes_to(scmp_filter_ctx filter, int fd);

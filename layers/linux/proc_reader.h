// Reads the processes of a /proc directory at full width: 32-bit ids, any
// number of processes and threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snapshot/proc_process.h"

// The most descriptors this process may have open (RLIMIT_NOFILE's soft
// limit), to which a scan fits its workers. Read before the sandbox's
// first step, whose filter refuses the call.
std::size_t open_file_limit();

// Hands each process under `root` to `sink`, in ascending pid order; a
// process that ends while it is read, or that is hidden from this user
// (hidepid), is left out. `open_file_limit` is what open_file_limit()
// returned: the scan holds no more descriptors than that allows, counting
// those already open. False when `root` cannot be read whole (any error
// but an ending or a hidden process: nothing reaches `sink` then), or the
// processes read do not include the reader itself (the pid that
// `root`/self names): then it is no procfs, or not this system's. `self`
// receives that pid.
bool read_proc(const char* root, std::size_t open_file_limit, process_sink sink,
               std::uint32_t& self);

// Why the last read_proc failed, as one line without its line end that
// says what to do: `root` is missing or cannot be opened, is no procfs
// (it has no `self` link), a read below it failed (naming the file and
// the reason, such as too many open files), or it does not hold the
// reader's own process. "" after a success.
const char* proc_failure_cause();

// Reads `root` into proc_table inside the sandbox's two steps (reading
// only while it scans, no file system after) and counts children; ends
// the run with the trace error and its cause when read_proc fails.
void take_proc_snapshot(const char* root);

// Reads the processes of a /proc directory at full width: 32-bit ids, any
// number of processes and threads.
#pragma once

#include <cstdint>

#include "snapshot/proc_process.h"

// Hands each process under `root` to `sink`, in ascending pid order; a
// process that ends while it is read is left out. False when `root`
// cannot be read or the processes read do not include the reader itself
// (the pid that `root`/self names): then it is no procfs, or not this
// system's. `self` receives that pid.
bool read_proc(const char* root, process_sink sink, std::uint32_t& self);

// Why the last read_proc failed, as one line without its line end that
// says what to do: `root` is missing or cannot be opened, is no procfs
// (it has no `self` link), or does not hold the reader's own process.
// "" after a success.
const char* proc_failure_cause();

// Reads `root` into proc_table inside the sandbox's two steps (reading
// only while it scans, no file system after) and counts children; ends
// the run with the trace error and its cause when read_proc fails.
void take_proc_snapshot(const char* root);

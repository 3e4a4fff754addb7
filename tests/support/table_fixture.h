// The process table for tests and benchmarks: built from a status buffer
// through the real snapshot call, released again, or pointed at entries
// the test owns. The one part of the test support that reaches into the
// program.
#pragma once

#include <vector>

#include "snapshot/proc_table.h"

// Releases what a build of the process table allocated, so that tests and
// benchmarks can build many tables in one process.
void reset_proc_table();

// Takes the OS/2 snapshot of `bytes` (a whole status buffer), after
// releasing any earlier table: DosQProcStatus answers with those bytes.
void build_table_from(const unsigned char* bytes);

// Makes proc_table hold `entries`, in their order, through `slots`; both
// stay the caller's.
void show_entries_as_table(std::vector<proc_entry>& entries, std::vector<proc_entry*>& slots);

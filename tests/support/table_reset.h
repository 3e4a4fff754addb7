// The process table for tests and benchmarks: built from a buffer and
// released again, or pointed at entries the test owns. The one part of
// the test support that reaches into the program.
#pragma once

#include <vector>

#include "snapshot/proc_table.h"

// Releases what a build of the process table allocated, so that tests and
// benchmarks can build many tables in one process.
void reset_proc_table();

// Copies `bytes` (the whole buffer) into a new status_buffer, resolves its
// header and builds the table from it, after releasing any earlier one.
void build_table_from(const unsigned char* bytes);

// Makes proc_table hold `entries`, in their order, through `slots`; both
// stay the caller's.
void show_entries_as_table(std::vector<proc_entry>& entries, std::vector<proc_entry*>& slots);

// Releases what a build of the process table allocated, so that tests and
// benchmarks can build many tables in one process.
#pragma once

void reset_proc_table();

// Copies `bytes` (the whole buffer) into a new status_buffer, resolves its
// header and builds the table from it, after releasing any earlier one.
void build_table_from(const unsigned char* bytes);

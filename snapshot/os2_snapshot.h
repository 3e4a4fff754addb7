// The OS/2 snapshot call: the status buffer allocated, filled by
// DosQProcStatus and turned into the process table (two walks over the
// process records, the module names found through the module list, the
// threads tallied by state word), then released.
#pragma once

#include <cstdint>

// Process records seen by the first walk; bounds the module-name search.
extern std::int16_t process_count;

// Capacity grows by this many slots at a time.
inline constexpr std::int16_t table_growth = 20;

struct module_names {
  const char* base;
  const char* full;
};

// The names of the module with `handle`, pointing into the buffer, or
// "Unknown" for both when the search finds no such module.
module_names find_module_name(std::uint16_t handle);

// Fills proc_table from the resolved buffer.
void build_proc_table();

// Allocates the buffer, has DosQProcStatus fill it, resolves its header,
// builds the table from it and releases it; any failure ends the run.
void take_os2_snapshot();

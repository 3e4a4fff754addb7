// The process table: one entry per process record of the snapshot, with
// its module's names copied out of the buffer, its threads tallied by state
// and its children counted.
#pragma once

#include <cstdint>

struct proc_entry {
  std::uint16_t pid;
  std::uint16_t ppid;
  std::uint16_t mod_no;
  std::uint16_t children;
  std::int16_t ready_count;
  std::int16_t block_count;
  std::int16_t run_count;
  std::int16_t other_count;
  std::uint16_t printed;  // 1 once the tree has printed the entry
  char* name;             // owned copy of the module's base name
  char* path;             // owned copy of the module's full name
};

struct process_table {
  proc_entry** entries;
  std::int16_t count;
  std::int16_t capacity;
};

// Every process of the snapshot, in the order the records were walked until
// the table is sorted. Lives until the program ends.
extern process_table proc_table;

// Process records seen by the first pass; bounds the module-name search.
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

// Fills proc_table from the resolved snapshot.
void build_proc_table();

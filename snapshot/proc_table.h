// The process table: one entry per process of the snapshot, with its
// program's names, its threads tallied by state and its children counted.
// Ids and counts are 32 bits wide, so that any system's snapshot fits; a
// 16-bit system's values pass unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

struct proc_entry {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::uint32_t mod_no;
  std::uint32_t children;
  std::int32_t ready_count;
  std::int32_t block_count;
  std::int32_t run_count;
  std::int32_t other_count;
  std::uint16_t printed;     // 1 once the tree has printed the entry
  std::uint32_t name_width;  // columns `name` takes, as a name column counts them
  char* name;                // owned copy of the program's base name
  char* path;                // owned copy of the program's full name
  // What a full-width process adds (snapshot/linux_process.h), for
  // comparing two snapshots; 0 and none in an OS/2 snapshot.
  std::uint64_t start_time;        // clock ticks since boot
  const char* arguments;           // the command line's raw bytes, NULs included
  std::uint32_t arguments_length;  // its bytes
  bool arguments_cut;              // only its start is kept
  std::uint32_t euid;              // its effective user
  bool kernel_thread;              // the kernel marks it as its own
  // The name and the full name as their bytes, before they were made
  // printable, for --json (snapshot/wanted_details.h); none where the
  // printable copy is the bytes, and without --json.
  const char* name_bytes;
  std::uint32_t name_bytes_length;
  const char* path_bytes;
  std::uint32_t path_bytes_length;
  // Left out of what the run shows by its selection
  // (snapshot/selection.h); no entry is until one is applied.
  bool hidden;
};

struct process_table {
  proc_entry** entries;
  std::int32_t count;
  std::int32_t capacity;
};

// Every process of the snapshot, in the order the system delivered them
// until the table is sorted. Lives until the program ends.
extern process_table proc_table;

// A new entry, all zero, stored at the table's end and counted at once, so
// that the table always holds what it counts. A full table first grows by
// `growth` slots.
proc_entry* add_proc_entry(std::int32_t growth);

// As add_proc_entry, for a table that may hold any number of processes:
// the entry and `name_bytes` bytes after it, for its two names, are cut
// from one large block, so that an entry costs no allocation of its own.
// The entry's `name` points at those bytes, for the caller to fill.
proc_entry* add_proc_entry_with_names(std::int32_t growth, std::size_t name_bytes);

// As add_proc_entry, for an entry built elsewhere (build_proc_entry,
// snapshot/linux_process.h): the table points at it where it lies.
void adopt_proc_entry(std::int32_t growth, proc_entry* entry);

// Memory that adopted entries lie in, handed to the table, which calls
// `release` with it and its size when it is released.
using entry_memory_release = void (*)(void* memory, std::size_t size);
void keep_entry_memory(void* memory, std::size_t size, entry_memory_release release);

// A copy of `size` bytes, kept until the table is released, for what an
// entry holds and no listing reads; apart from the entries, so that they
// lie as close together as without it. None where `size` is 0.
const char* keep_apart(const char* bytes, std::size_t size);

// Releases every entry, name and slot and empties the table, for tests and
// benchmarks that build many tables in one process; the program never does.
void release_proc_table();

// An owned copy of `length` bytes of `name`, NUL-terminated.
char* copy_name(const char* name, std::size_t length);

// The threads of every entry, hidden or not: the whole snapshot's, as
// --about and the JSON document's recording count them.
std::uint64_t proc_table_threads();

// Sets each entry's children: the number of entries whose ppid is its pid.
// The driver counts them once the layer's snapshot is taken, whatever the
// layer (driver/run.cpp).
void count_children();

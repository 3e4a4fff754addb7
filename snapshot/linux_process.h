// One process of a system whose ids and counts are 32 bits wide, as a
// layer that reads such a system, or a recording of one, delivers it, and
// its entry into the process table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The most bytes of a command line that a process record holds.
inline constexpr std::size_t recorded_arguments_limit = 4096;

// One process as the system shows it. The names are the raw bytes read,
// valid only during the call that receives them. Built with designated
// initialisers, so that a new field never fills another's slot.
struct linux_process {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t session = 0;  // the Mod# column
  // The thread tallies, in the table's order.
  std::int32_t ready_count = 0;  // always 0: Linux does not tell ready from running
  std::int32_t block_count = 0;  // S, D and I
  std::int32_t run_count = 0;    // threads in state R
  std::int32_t other_count = 0;  // every other state
  // The exe link's target, " (deleted)" included; the command name where
  // the link cannot be read.
  std::string_view path = {};
  // The base name of the exe's file where the command name is that base
  // name cut to 15 bytes; otherwise the command name, whole.
  std::string_view name = {};
  // What a version-1 recording does not hold: 0, false and "" there.
  std::uint64_t start_time = 0;  // clock ticks since boot (field 22 of its stat)
  std::uint32_t euid = 0;        // the owner of its /proc folder, as ps reads it
  bool kernel_thread = false;    // the kernel's mark in its stat's flags
  // Its command line as /proc/PID/cmdline gives it: the arguments, each
  // followed by its NUL, at most recorded_arguments_limit bytes; `cut`
  // where the line was longer and only its start is kept.
  std::string_view arguments = {};
  bool arguments_cut = false;

  // Field by field, the texts by their bytes.
  bool operator==(const linux_process&) const = default;
};

using process_sink = void (*)(const linux_process& process);

// Which of `processes` a run shows, by index, from records that hold only
// what a process's stat and the owner of its folder tell: no names, no
// threads and no command line.
using process_chooser = std::vector<bool> (*)(std::span<const linux_process> processes);

struct proc_entry;

// Entries built away from the table, each in room its builder gives, as
// the live scan's workers build them beside the processes they read: the
// bytes an entry for `process` takes, its names and what it keeps apart
// included, at a multiple of built_entry_alignment.
inline constexpr std::size_t built_entry_alignment = 8;
std::size_t built_entry_size(const linux_process& process);
// Builds the entry add_proc_entry_for would add, into `room` (of
// built_entry_size bytes, aligned to built_entry_alignment), touching
// nothing else: any thread may build at once, in the locale the program
// set up before it started them (prepare_locale_text).
proc_entry* build_proc_entry(const linux_process& process, void* room);
// Appends an entry build_proc_entry built to the table, on the thread
// that owns the table, once the room it lies in has stopped moving: its
// texts are found again where they lie now. The room must live as long
// as the table (keep_entry_memory, proc_table.h).
void adopt_built_entry(void* room);

// Adds a process to proc_table with its names made safe to show; the
// table grows by doubling, since a system may have any number of
// processes.
void add_proc_entry_for(const linux_process& process);
// The same without the command line, which no listing shows, for a table
// that is listed and never compared: its entry holds none.
void add_listed_proc_entry_for(const linux_process& process);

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

// Adds a process to proc_table with its names made safe to show; the
// table grows by doubling, since a system may have any number of
// processes.
void add_proc_entry_for(const linux_process& process);
// The same without the command line, which no listing shows, for a table
// that is listed and never compared: its entry holds none.
void add_listed_proc_entry_for(const linux_process& process);

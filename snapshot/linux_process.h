// One process of a system whose ids and counts are 32 bits wide, as a
// layer that reads such a system, or a recording of one, delivers it, and
// its entry into the process table.
#pragma once

#include <cstdint>
#include <string_view>

// One process as the system shows it. The names are the raw bytes read,
// valid only during the call that receives them.
struct linux_process {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::uint32_t session;
  std::int32_t run_count;    // threads in state R
  std::int32_t ready_count;  // always 0: Linux does not tell ready from running
  std::int32_t block_count;  // S, D and I
  std::int32_t other_count;  // every other state
  // The exe link's target, " (deleted)" included; the command name where
  // the link cannot be read.
  std::string_view path;
  // The base name of the exe's file where the command name is that base
  // name cut to 15 bytes; otherwise the command name, whole.
  std::string_view name;
};

using process_sink = void (*)(const linux_process& process);

// Adds a process to proc_table with its names made safe to show; the
// table grows by doubling, since a system may have any number of
// processes.
void add_proc_entry_for(const linux_process& process);

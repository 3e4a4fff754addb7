// Reads the processes of a /proc directory at full width: 32-bit ids, any
// number of processes and threads.
#pragma once

#include <cstdint>
#include <string_view>

// One process as /proc shows it. The names are the raw bytes read, valid
// only during the call that receives them.
struct proc_process {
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

using process_sink = void (*)(const proc_process& process);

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

// Adds a process to proc_table with its names made safe to show.
void add_proc_entry_for(const proc_process& process);

// Reads `root` into proc_table inside the sandbox's two steps (reading
// only while it scans, no file system after) and counts children; ends
// the run with the trace error and its cause when read_proc fails.
void take_proc_snapshot(const char* root);

// Reads the processes of a /proc directory at full width: 32-bit ids, any
// number of processes and threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "platform/fatal.h"
#include "snapshot/linux_process.h"

// The most descriptors this process may have open (RLIMIT_NOFILE's soft
// limit), to which a scan fits its workers. Read before the sandbox's
// first step, whose filter refuses the call.
std::size_t open_file_limit();

// `clock` in nanoseconds, 0 where it cannot be read: what a snapshot is
// stamped with. The recorder's scanner filter lets it ask CLOCK_REALTIME
// and CLOCK_BOOTTIME where the vDSO does not answer; the live listing asks
// before the sandbox.
std::uint64_t clock_nanoseconds(clockid_t clock);

// What a scan reads of each process: the listing's fields, and those with
// its owner (euid), with its command line, or with both, as a recording
// keeps them; the live listing pays for each only where it shows it.
enum class process_details { listing, owners, command_lines, recording };

// Hands each process under `root` to `sink`, in ascending pid order; a
// process that ends while it is read, or that is hidden from this user
// (hidepid), is left out. `open_file_limit` is what open_file_limit()
// returned: the scan holds no more descriptors than that allows, counting
// those already open. `self` receives the reader's own pid (the one that
// `root`/self names). Nothing when `root` was read whole; otherwise the
// failure, whose cause is one line that says what to do: `root` is
// missing or cannot be opened, is no procfs (it has no `self` link), a
// read below it failed (naming the file and the reason, such as too many
// open files; nothing reaches `sink` then), or it does not hold the
// reader's own process (it is not this system's).
// With `choose` every process's stat is read first, and only those it
// chooses have their names, threads and details read: the others reach
// `sink` as those records, with no names and no threads. One of those it
// chooses that has ended by then, or whose pid names another process, is
// left out; those it chooses keep the parent and owner they were chosen
// by, so that a choice made again on what reaches `sink` shows no more.
std::optional<trace_failure> read_proc(const char* root, std::size_t open_file_limit,
                                       process_details details, process_sink sink,
                                       std::uint32_t& self, process_chooser choose = nullptr);

// As read_proc with add_proc_entry_for as `sink`: the processes become the
// process table's entries, in the same order and with the same bytes.
// Without `choose` the scan's workers build the entries where they read
// them (build_proc_entry), and the table keeps the memory they lie in.
std::optional<trace_failure> read_proc_into_table(const char* root, std::size_t open_file_limit,
                                                  process_details details, std::uint32_t& self,
                                                  process_chooser choose = nullptr);

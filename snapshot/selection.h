// Which processes a run shows: the selection that zorvel's and the replay's
// command line make (PID operands, -u, -s) and the filter -k, applied to
// the process table once its children are counted. Under OS/2's
// conventions nothing is selected and every process is shown.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct process_selection {
  std::vector<std::uint32_t> pids;   // PID operands in their order: each with its descendants
  std::vector<std::uint32_t> users;  // -u: effective user ids, looked up before the sandbox
  bool ancestors = false;            // -s: each selected process's ancestors up to process 1
  bool no_kernel_threads = false;    // -k: kernel threads left out of what is shown
};

// What the command line asked for; the driver sets it.
extern process_selection selection;

// Whether `selection` asks for anything: without, every process is shown
// and the output is what it always was.
bool selects_or_filters(const process_selection& wanted);

// A process as a selection sees it: all that choosing it needs, which a
// layer reads of every process before it reads more of those it shows.
struct process_link {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t euid = 0;
  bool kernel_thread = false;
};

// Which of `table` `wanted` shows, by index: the one rule for the process
// table and for a layer that reads only what will be shown. The PID
// operands that no link has go to `missing`, in their order, when given.
// Where a link is taken away the rest show no more than before, so a
// table that lost a process after the choice shows only what was chosen.
std::vector<bool> shown_links(const process_selection& wanted, std::span<const process_link> table,
                              std::vector<std::uint32_t>* missing = nullptr);

// Marks each entry of proc_table shown or not (proc_entry::hidden) by
// `wanted`, and returns the PID operands that no entry has, in their
// order, for the driver to name ("zorvel: no process 4321").
std::vector<std::uint32_t> apply_selection(const process_selection& wanted);

// The processes that head a tree of their own: each shown process whose
// parent is not shown, in the order the PID operands name them, then in
// table order. Without a selection or a filter (-s alone selects
// everything), process 1 alone.
std::vector<std::uint32_t> tree_roots(const process_selection& wanted);

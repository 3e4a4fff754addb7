// Which processes a run shows: the selection that zorvel's and the replay's
// command line make (PID operands, -u, -s) and the filter -k, applied to
// the process table once its children are counted. Under OS/2's
// conventions nothing is selected and every process is shown.
#pragma once

#include <cstdint>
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

// Marks each entry of proc_table shown or not (proc_entry::hidden) by
// `wanted`, and returns the PID operands that no entry has, in their
// order, for the driver to name ("zorvel: no process 4321").
std::vector<std::uint32_t> apply_selection(const process_selection& wanted);

// The processes that head a tree of their own: each shown process whose
// parent is not shown, in the order the PID operands name them, then in
// table order. Without a selection or a filter (-s alone selects
// everything), process 1 alone.
std::vector<std::uint32_t> tree_roots(const process_selection& wanted);

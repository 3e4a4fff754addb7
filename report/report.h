// The report on standard output: the fixed-column listing and the tree.
#pragma once

#include <cstdint>
#include <span>

#include "snapshot/comparison.h"

// The three header lines, then a row per entry whose pid is not 0 and,
// when paths are shown, each entry's full name, and with -a its command
// line; an entry a selection hides (proc_entry::hidden) has none of them.
void print_listing();

// Where and when the replayed recording was taken (snapshot/recording.h's
// replayed_origin), with its counts of processes and threads: `name:
// value` lines, the names fixed, for zorvel-replay --about.
void print_recording_origin();

// The rows of a comparison of two snapshots (snapshot/comparison.h) in
// their order: each the listing's row of its process behind its mark and
// a space ("+ ", "- ", "~ "), and with -p its full name under it.
void print_compared_processes(std::span<const compared_process> rows);

// With -J or --json, instead of the listing and the tree: one JSON
// document on standard output of the rows the listing would show, and
// with -t the lines of each tree the text would draw (docs/json.md).
void print_json();

// For each root of the run's selection (snapshot/selection.h's
// tree_roots; without one, process 1): two empty lines, the line that
// names it (`PID 0001`, or under native conventions `PID 1`), then the
// tree of the shown entries below it, each line with -a ending in its
// process's arguments.
void print_process_tree();

// The trees that print_process_tree draws, for a report of its own: for
// each root in its order `root` with its pid, then `line` for each line
// of its tree in drawing order, with the line's entry and its depth (0
// for the root's children). The walk keeps its own stack: no tree is too
// deep, and its memory grows with the table, not with a tree's depth.
struct tree_visitor {
  void (*root)(void* context, std::uint32_t pid);
  void (*line)(void* context, const proc_entry& entry, int depth);
  void* context;
};
void visit_process_trees(const tree_visitor& visitor);

// Prints the unprinted entries whose ppid is `parent`, each followed by its
// own subtree, indented by `depth` columns. Siblings come in table order.
// Column 0 hangs from process 1. An entry a selection hides is neither
// printed nor anyone's child or sibling.
void print_tree(std::uint32_t parent, int depth);

// The tree's helpers. They answer from the entries' printed marks, through
// indexes of the table's order that each print_tree call builds; a helper
// called first, or after the table was replaced, builds them itself.

// True when an entry not yet printed has `id` as its parent.
bool has_unprinted_child(std::uint32_t id);

// True when an entry after table index `index` has `parent` as its parent,
// printed or not.
bool has_later_sibling(std::uint32_t parent, std::int32_t index);

// The ppid of the first entry whose pid is `id`. When there is none, says
// so on standard output and ends the run with status 1.
std::uint32_t parent_of(std::uint32_t id);

// The report on standard output: the fixed-column listing and the tree.
#pragma once

#include <cstdint>

// The three header lines, then a row per entry whose pid is not 0 and,
// when paths are shown, each entry's full module name.
void print_listing();

// Prints the unprinted entries whose ppid is `parent`, each followed by its
// own subtree, indented by `depth` columns.
void print_tree(std::uint16_t parent, int depth);

// True when an entry not yet printed has `id` as its parent.
bool has_unprinted_child(std::uint16_t id);

// True when an entry after table index `index` has `parent` as its parent,
// printed or not.
bool has_later_sibling(std::uint16_t parent, int index);

// The ppid of the first entry whose pid is `id`. When there is none, says
// so on standard output and ends the run with status 1.
std::uint16_t parent_of(std::uint16_t id);

// Orderings of the process table: they decide the listing's rows and the
// order of siblings in the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snapshot/proc_table.h"

// Negative when a goes first, positive when b goes first, 0 when equal.
using proc_ordering = int (*)(const proc_entry* a, const proc_entry* b);

// Entries with pid 0 last; then by name without regard to case; then by pid.
int compare_by_name(const proc_entry* a, const proc_entry* b);

// Entries with pid 0 last; every other pair is equal.
int compare_keep_order(const proc_entry* a, const proc_entry* b);

// Sorts the table in place. A table already in order is left untouched;
// otherwise entries that the ordering holds equal keep their table order.
void sort_proc_table(proc_ordering ordering);

// Eight bytes of a name from `offset` (at most its length), as the sort by
// name compares them: ASCII letters folded to lower case, read as one
// big-endian number, a NUL and the zeros after it below every byte.
std::uint64_t name_sort_bytes(const char* name, std::size_t offset);

// Sets the entry's name keys (proc_entry::name_keyed) from its name, which
// must not change afterwards. Touches only the entry: any thread may key
// the entries it builds.
void key_entry_name(proc_entry& entry);

// Orderings of the process table: they decide the listing's rows and the
// order of siblings in the tree.
#pragma once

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

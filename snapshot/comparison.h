// Two snapshots compared, process by process: what started, what ended
// and what changed between an earlier one and a later one.
#pragma once

#include <vector>

#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"

// How a process differs between the two snapshots.
enum class process_change : char {
  started = '+',  // only in the later one
  ended = '-',    // only in the earlier one
  changed = '~',  // in both, with another parent, name, path, command line or thread count
};

// One row of the comparison: the process as the snapshot it is shown
// from holds it (the earlier one for an ended process, the later one
// otherwise).
struct compared_process {
  process_change change;
  const proc_entry* entry;
};

// The processes that differ between `earlier` and `later`. A process is
// the same in both when its pid and its start time are, so that a pid
// given again is one process ended and another started; where the two
// snapshots cannot share a process (`may_share` false: different boots or
// pid namespaces), every process of either is ended or started. A
// change of the tallies by state alone is none: threads change state all
// the time. The rows come in the later snapshot's order, each ended
// process before the first later process that followed it in the
// earlier one, so that two snapshots in pid order give rows in pid order;
// a pid given again ends its earlier process before it starts. Of two
// snapshots that share none, every ended process comes first.
std::vector<compared_process> compare_snapshots(const process_table& earlier,
                                                const process_table& later, bool may_share);

// Sorts the rows as the listing sorts its table's entries: stably, so that
// rows the ordering holds equal keep the comparison's order.
void sort_compared_processes(std::vector<compared_process>& rows, proc_ordering ordering);

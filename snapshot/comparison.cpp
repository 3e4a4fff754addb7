#include "snapshot/comparison.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "snapshot/id_index.h"

namespace {

std::int64_t thread_count(const proc_entry& entry) {
  return std::int64_t{entry.run_count} + entry.ready_count + entry.block_count + entry.other_count;
}

bool same_arguments(const proc_entry& a, const proc_entry& b) {
  return a.arguments_cut == b.arguments_cut && a.arguments_length == b.arguments_length &&
         (a.arguments_length == 0 ||
          std::memcmp(a.arguments, b.arguments, a.arguments_length) == 0);
}

bool differs(const proc_entry& before, const proc_entry& after) {
  return before.ppid != after.ppid || std::strcmp(before.name, after.name) != 0 ||
         std::strcmp(before.path, after.path) != 0 || !same_arguments(before, after) ||
         thread_count(before) != thread_count(after);
}

// A later entry's counterpart in the earlier snapshot, by index; -1 for
// none.
struct counterpart {
  std::int32_t same = -1;    // the same process
  std::int32_t reused = -1;  // an ended process that had its pid
};

// For each later entry, its counterpart. A snapshot's pids are unique
// (the kernel's, and a recording's as its reader checks), so a pid's
// number in the index of the earlier pids is its entry's index.
std::vector<counterpart> match_processes(const process_table& earlier, const process_table& later) {
  id_index earlier_pids;
  earlier_pids.reset(static_cast<std::size_t>(earlier.count));
  std::vector<std::int32_t> entry_of_number;
  for (std::int32_t i = 0; i < earlier.count; ++i) {
    if (static_cast<std::size_t>(earlier_pids.add(earlier.entries[i]->pid)) ==
        entry_of_number.size()) {
      entry_of_number.push_back(i);
    }
  }
  std::vector<counterpart> matches(static_cast<std::size_t>(later.count));
  for (std::int32_t i = 0; i < later.count; ++i) {
    const proc_entry& entry = *later.entries[i];
    std::int32_t number = earlier_pids.find(entry.pid);
    if (number < 0) {
      continue;
    }
    std::int32_t before = entry_of_number[static_cast<std::size_t>(number)];
    counterpart& match = matches[static_cast<std::size_t>(i)];
    (earlier.entries[before]->start_time == entry.start_time ? match.same : match.reused) = before;
  }
  return matches;
}

}  // namespace

std::vector<compared_process> compare_snapshots(const process_table& earlier,
                                                const process_table& later, bool may_share) {
  std::vector<counterpart> matches(static_cast<std::size_t>(later.count));
  if (may_share) {
    matches = match_processes(earlier, later);
  }
  std::vector<bool> kept(static_cast<std::size_t>(earlier.count), false);
  for (const counterpart& match : matches) {
    if (match.same >= 0) {
      kept[static_cast<std::size_t>(match.same)] = true;
    }
  }
  std::vector<compared_process> rows;
  std::int32_t next_earlier = 0;  // the first earlier entry not yet passed
  // Every ended process before earlier entry `end`, in its order.
  auto pass_earlier_entries_to = [&](std::int32_t end) {
    for (; next_earlier < end; ++next_earlier) {
      if (!kept[static_cast<std::size_t>(next_earlier)]) {
        rows.push_back({process_change::ended, earlier.entries[next_earlier]});
      }
    }
  };
  if (!may_share) {
    pass_earlier_entries_to(earlier.count);
  }
  for (std::int32_t i = 0; i < later.count; ++i) {
    const proc_entry& entry = *later.entries[i];
    const counterpart& match = matches[static_cast<std::size_t>(i)];
    if (match.same < 0) {
      // A pid given again follows the process that had it.
      if (match.reused >= 0) {
        pass_earlier_entries_to(match.reused + 1);
      }
      rows.push_back({process_change::started, &entry});
      continue;
    }
    pass_earlier_entries_to(match.same);
    next_earlier = std::max(next_earlier, match.same + 1);
    if (differs(*earlier.entries[match.same], entry)) {
      rows.push_back({process_change::changed, &entry});
    }
  }
  pass_earlier_entries_to(earlier.count);
  return rows;
}
void sort_compared_processes(std::vector<compared_process>& rows, proc_ordering ordering) {
  std::stable_sort(rows.begin(), rows.end(),
                   [ordering](const compared_process& a, const compared_process& b) {
                     return ordering(a.entry, b.entry) < 0;
                   });
}

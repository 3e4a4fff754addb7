/*
 * Empties the global process table between builds, or points it at the caller's entries and slots,
 * which must then stay in place.
 */
#include "table_fixture.h"

#include "snapshot/os2_snapshot.h"
#include "snapshot/proc_table.h"

void reset_proc_table() {
  release_proc_table();
  process_count = 0;
}

void show_entries_as_table(std::vector<proc_entry>& entries, std::vector<proc_entry*>& slots) {
  slots.clear();
  for (proc_entry& entry : entries) {
    slots.push_back(&entry);
  }
  auto count = static_cast<std::int32_t>(slots.size());
  proc_table = process_table{slots.data(), count, count};
}

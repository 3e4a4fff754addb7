/*
 * Builds the global process table from its own copy of a status buffer, or points it at entries
 * and slots that the caller keeps alive.
 */
#include "table_reset.h"

#include <cstring>

#include "platform/heap.h"
#include "snapshot/os2_table.h"
#include "snapshot/proc_table.h"
#include "snapshot/status_buffer.h"

void reset_proc_table() {
  release_proc_table();
  process_count = 0;
}

void build_table_from(const unsigned char* bytes) {
  reset_proc_table();
  release_status_buffer();
  status_buffer = static_cast<unsigned char*>(heap_alloc(status_buffer_size));
  // Copies the full size whatever the content, so bytes must hold at least status_buffer_size
  // bytes.
  std::memcpy(status_buffer, bytes, status_buffer_size);
  resolve_header();
  build_proc_table();
}

void show_entries_as_table(std::vector<proc_entry>& entries, std::vector<proc_entry*>& slots) {
  slots.clear();
  for (proc_entry& entry : entries) {
    slots.push_back(&entry);
  }
  auto count = static_cast<std::int32_t>(slots.size());
  proc_table = process_table{slots.data(), count, count};
}

#include "table_reset.h"

#include <cstring>

#include "platform/heap.h"
#include "snapshot/os2_table.h"
#include "snapshot/proc_table.h"
#include "snapshot/status_buffer.h"

void reset_proc_table() {
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    heap_release(proc_table.entries[i]->name);
    heap_release(proc_table.entries[i]->path);
    heap_release(proc_table.entries[i]);
  }
  heap_release(proc_table.entries);
  proc_table = process_table{nullptr, 0, 0};
  process_count = 0;
}

void build_table_from(const unsigned char* bytes) {
  reset_proc_table();
  release_status_buffer();
  status_buffer = static_cast<unsigned char*>(heap_alloc(status_buffer_size));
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

#include "snapshot/proc_table.h"

#include <cstring>
#include <vector>

#include "platform/heap.h"
#include "platform/streams.h"
#include "snapshot/id_index.h"

process_table proc_table = {nullptr, 0, 0};

void fail_trace_information() {
  stream_printf(standard_error, "Error: Unable to get trace information!\n");
  end_program(1);
}

void fail_trace_information(const char* cause) {
  stream_printf(standard_error, "Error: Unable to get trace information!\n%s\n", cause);
  end_program(1);
}

void fail_out_of_memory() {
  stream_printf(standard_error, "Fatal Error: Out of memory to allocate proc structures.\n");
  end_program(1);
}

namespace {

void make_room_for_entry(std::int32_t growth) {
  if (proc_table.count != proc_table.capacity) {
    return;
  }
  std::int32_t capacity = proc_table.capacity + growth;
  // The table holds pointers to separately allocated entries.
  constexpr std::size_t slot_size = sizeof(proc_entry*);  // NOLINT(bugprone-sizeof-expression)
  void* grown = heap_resize(proc_table.entries, slot_size * static_cast<std::size_t>(capacity));
  if (grown == nullptr) {
    fail_out_of_memory();
  }
  proc_table.entries = static_cast<proc_entry**>(grown);
  proc_table.capacity = capacity;
}

}  // namespace

proc_entry* add_proc_entry(std::int32_t growth) {
  make_room_for_entry(growth);
  auto* entry = static_cast<proc_entry*>(heap_alloc(sizeof(proc_entry)));
  if (entry == nullptr) {
    fail_out_of_memory();
  }
  *entry = proc_entry{};
  proc_table.entries[proc_table.count++] = entry;
  return entry;
}

char* copy_name(const char* name, std::size_t length) {
  auto* copy = static_cast<char*>(heap_alloc(length + 1));
  if (copy == nullptr) {
    fail_out_of_memory();
  }
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

// Same result as comparing every pid with every ppid, in one pass each.
void count_children() {
  id_index parents;
  parents.reset(static_cast<std::size_t>(proc_table.count));
  std::vector<std::uint32_t> entries_with_parent;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    auto number = static_cast<std::size_t>(parents.add(proc_table.entries[i]->ppid));
    if (number == entries_with_parent.size()) {
      entries_with_parent.push_back(0);
    }
    ++entries_with_parent[number];
  }
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    proc_entry& entry = *proc_table.entries[i];
    std::int32_t number = parents.find(entry.pid);
    entry.children = number < 0 ? 0 : entries_with_parent[static_cast<std::size_t>(number)];
  }
}

#include "snapshot/proc_table.h"

#include <cstring>

#include "platform/heap.h"
#include "platform/streams.h"
#include "snapshot/id_slots.h"
#include "snapshot/status_buffer.h"

process_table proc_table = {nullptr, 0, 0};
std::int16_t process_count = 0;

namespace {

constexpr std::uint16_t state_blocked_or_ready = 2;
constexpr std::uint16_t state_running = 5;
constexpr std::uint8_t ready_flag = 0x80;

const char unknown_module[] = "Unknown";

// The search visits the module list's first process_count records and
// returns the first whose handle matches. Walking them once up front gives
// every search's answer in one step: for each handle, the offset of its
// first record among them (0: none, since offset 0 is the header).
id_slots<std::uint16_t> first_module_with_handle;

// Whether the walk met a record it could not read before its end. A search
// that finds no earlier match would read that record, so it ends the run.
bool module_list_unreadable = false;

[[noreturn]] void fail_out_of_memory() {
  stream_printf(standard_error, "Fatal Error: Out of memory to allocate proc structures.\n");
  end_program(1);
}

// Next module record, or nullptr at the list's end or an unreadable record.
const unsigned char* next_module(const module_record& record) {
  std::size_t offset = record.next & 0xFFFFU;
  if (offset == 0) {
    return nullptr;
  }
  const unsigned char* next = status_buffer + offset;
  if (offset >= status_buffer_size || !fits_in_buffer(next, module_record_size)) {
    module_list_unreadable = true;
    return nullptr;
  }
  return next;
}

void index_module_list() {
  first_module_with_handle.clear();
  module_list_unreadable = false;
  const unsigned char* at = resolved_header.first_module;
  if (buffer_offset(at) == 0) {
    return;  // an empty list
  }
  if (process_count > 0 && !fits_in_buffer(at, module_record_size)) {
    module_list_unreadable = true;
    return;
  }
  for (std::int16_t visited = 0; visited < process_count && at != nullptr; ++visited) {
    module_record record = read_module_record(at);
    std::uint16_t& first = first_module_with_handle.at(record.handle);
    if (first == 0) {
      first = static_cast<std::uint16_t>(buffer_offset(at));
    }
    if (visited + 1 == process_count) {
      break;
    }
    at = next_module(record);
  }
}

const char* base_name(const char* full) {
  const char* at = full + std::strlen(full);
  while (at > full && *at != '\\') {
    --at;
  }
  return *at == '\\' ? at + 1 : at;
}

char* copy_name(const char* name) {
  std::size_t size = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(heap_alloc(size));
  if (copy == nullptr) {
    fail_out_of_memory();
  }
  std::memcpy(copy, name, size);
  return copy;
}

// The first byte after a process's thread records, which is where the next
// process record starts. A walk that would not move forward ends the run.
const unsigned char* next_process(const unsigned char* at, const process_record& record) {
  if (record.thread_count < 0) {
    fail_trace_information();
  }
  const unsigned char* threads = resolve_ptr(status_buffer, record.threads);
  std::size_t thread_bytes = thread_record_size * static_cast<std::size_t>(record.thread_count);
  require_in_buffer(threads, thread_bytes);
  const unsigned char* next = threads + thread_bytes;
  if (next <= at) {
    fail_trace_information();
  }
  return next;
}

void count_process_records() {
  process_count = 0;
  const unsigned char* at = resolved_header.first_process;
  while (read_record_type(at) != end_of_processes) {
    process_record record = read_process_record(at);
    at = next_process(at, record);
    ++process_count;
  }
}

void make_room_for_entry() {
  if (proc_table.count != proc_table.capacity) {
    return;
  }
  auto capacity = static_cast<std::int16_t>(proc_table.capacity + table_growth);
  // The table holds pointers to separately allocated entries.
  constexpr std::size_t slot_size = sizeof(proc_entry*);  // NOLINT(bugprone-sizeof-expression)
  void* grown = heap_resize(proc_table.entries, slot_size * static_cast<std::size_t>(capacity));
  if (grown == nullptr) {
    fail_out_of_memory();
  }
  proc_table.entries = static_cast<proc_entry**>(grown);
  proc_table.capacity = capacity;
}

void tally_threads(proc_entry& entry, const process_record& record) {
  const unsigned char* thread = resolve_ptr(status_buffer, record.threads);
  for (std::int16_t i = 0; i < record.thread_count; ++i, thread += thread_record_size) {
    thread_record t = read_thread_record(thread);
    if (t.state == state_running) {
      ++entry.run_count;
    } else if (t.state == state_blocked_or_ready) {
      if ((t.flags & ready_flag) != 0) {
        ++entry.ready_count;
      } else {
        ++entry.block_count;
      }
    } else {
      ++entry.other_count;
    }
  }
}

void add_entry(const process_record& record) {
  make_room_for_entry();
  auto* entry = static_cast<proc_entry*>(heap_alloc(sizeof(proc_entry)));
  if (entry == nullptr) {
    fail_out_of_memory();
  }
  // Counted as soon as it is stored, so that the table always holds what
  // it counts, even when the run ends while the entry is being filled.
  *entry = proc_entry{};
  proc_table.entries[proc_table.count++] = entry;
  entry->pid = record.pid;
  entry->ppid = record.ppid;
  entry->mod_no = static_cast<std::uint16_t>(record.mod_field & 0xFFFFU);
  module_names names = find_module_name(record.module_handle);
  entry->name = copy_name(names.base);
  entry->path = copy_name(names.full);
  tally_threads(*entry, record);
}

void add_entries() {
  const unsigned char* at = resolved_header.first_process;
  while (read_record_type(at) != end_of_processes) {
    process_record record = read_process_record(at);
    add_entry(record);
    at = next_process(at, record);
  }
}

// Same result as comparing every pid with every ppid, in one pass each.
void count_children() {
  static id_slots<std::uint16_t> entries_with_parent;
  entries_with_parent.clear();
  for (std::int16_t i = 0; i < proc_table.count; ++i) {
    ++entries_with_parent.at(proc_table.entries[i]->ppid);
  }
  for (std::int16_t i = 0; i < proc_table.count; ++i) {
    proc_entry& entry = *proc_table.entries[i];
    entry.children = entries_with_parent.get(entry.pid);
  }
}

}  // namespace

module_names find_module_name(std::uint16_t handle) {
  std::uint16_t offset = first_module_with_handle.get(handle);
  if (offset == 0) {
    if (module_list_unreadable) {
      fail_trace_information();
    }
    return module_names{unknown_module, unknown_module};
  }
  module_record record = read_module_record(status_buffer + offset);
  const char* full = read_buffer_string(resolve_ptr(status_buffer, record.name));
  return module_names{base_name(full), full};
}

void build_proc_table() {
  count_process_records();
  index_module_list();
  add_entries();
  count_children();
}

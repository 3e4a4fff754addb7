#include "snapshot/os2_snapshot.h"

#include <cstring>
#include <vector>

#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/heap.h"
#include "snapshot/id_index.h"
#include "snapshot/proc_table.h"
#include "snapshot/status_buffer.h"

std::int16_t process_count = 0;

namespace {

const char unknown_module[] = "Unknown";

// The search visits the module list's first process_count records and
// returns the first whose handle matches. Walking them once up front gives
// every search's answer in one step: the offset of the first record with
// each handle among them.
id_index module_handles;
std::vector<std::uint16_t> first_module_offset;

// Whether the walk met a record it could not read before its end. A search
// that finds no earlier match would read that record, so it ends the run.
bool module_list_unreadable = false;

// Next module record, or nullptr at the list's end or an unreadable record.
const unsigned char* next_module(const module_record& record) {
  std::size_t offset = record.next & 0xFFFFU;
  if (offset == 0) {
    return nullptr;
  }
  const unsigned char* next = status_buffer + offset;
  if (offset >= status_buffer_size || !fits_in_buffer(next, qs_module_size)) {
    module_list_unreadable = true;
    return nullptr;
  }
  return next;
}

void note_module(const unsigned char* at, std::uint16_t handle) {
  auto number = static_cast<std::size_t>(module_handles.add(handle));
  if (number == first_module_offset.size()) {
    first_module_offset.push_back(static_cast<std::uint16_t>(buffer_offset(at)));
  }
}

void index_module_list() {
  module_handles.reset(static_cast<std::size_t>(process_count));
  first_module_offset.clear();
  module_list_unreadable = false;
  const unsigned char* at = resolved_header.first_module;
  if (buffer_offset(at) == 0) {
    return;  // an empty list
  }
  if (process_count > 0 && !fits_in_buffer(at, qs_module_size)) {
    module_list_unreadable = true;
    return;
  }
  for (std::int16_t visited = 0; visited < process_count && at != nullptr; ++visited) {
    module_record record = read_module_record(at);
    note_module(at, record.handle);
    if (visited + 1 == process_count) {
      break;  // the bound: the last visited record's next pointer is not followed
    }
    at = next_module(record);
  }
}

// What follows the last backslash; the whole name when it has none.
const char* base_name(const char* full) {
  const char* at = full + std::strlen(full);
  while (at > full && *at != '\\') {
    --at;
  }
  return *at == '\\' ? at + 1 : at;
}

char* copy_string(const char* name) {
  return copy_name(name, std::strlen(name));
}

// The first byte after a process's thread records, which is where the next
// process record starts. A walk that would not move forward ends the run.
const unsigned char* next_process(const unsigned char* at, const process_record& record) {
  if (record.thread_count < 0) {
    fail_status_buffer();
  }
  const unsigned char* threads = resolve_ptr(status_buffer, record.threads);
  std::size_t thread_bytes = qs_thread_size * static_cast<std::size_t>(record.thread_count);
  require_in_buffer(threads, thread_bytes);
  const unsigned char* next = threads + thread_bytes;
  if (next <= at) {
    fail_status_buffer();
  }
  return next;
}

void count_process_records() {
  process_count = 0;
  const unsigned char* at = resolved_header.first_process;
  while (read_record_type(at) != qs_end_of_processes) {
    process_record record = read_process_record(at);
    at = next_process(at, record);
    ++process_count;
  }
}

void tally_thread_records(proc_entry& entry, const process_record& record) {
  const unsigned char* thread = resolve_ptr(status_buffer, record.threads);
  for (std::int16_t i = 0; i < record.thread_count; ++i, thread += qs_thread_size) {
    thread_record t = read_thread_record(thread);
    if (t.state == qs_state_running) {
      ++entry.run_count;
    } else if (t.state == qs_state_blocked_or_ready) {
      if ((t.flags & qs_flag_ready) != 0) {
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
  proc_entry* entry = add_proc_entry(table_growth);
  entry->pid = record.pid;
  entry->ppid = record.ppid;
  entry->mod_no = record.mod_field & 0xFFFFU;
  module_names names = find_module_name(record.module_handle);
  std::size_t base_length = std::strlen(names.base);
  entry->name = copy_name(names.base, base_length);
  entry->name_width = static_cast<std::uint32_t>(base_length);  // a column a byte
  entry->path = copy_string(names.full);
  tally_thread_records(*entry, record);
}

void add_entries() {
  const unsigned char* at = resolved_header.first_process;
  while (read_record_type(at) != qs_end_of_processes) {
    process_record record = read_process_record(at);
    add_entry(record);
    at = next_process(at, record);
  }
}

}  // namespace

module_names find_module_name(std::uint16_t handle) {
  std::int32_t number = module_handles.find(handle);
  if (number < 0) {
    if (module_list_unreadable) {
      fail_status_buffer();
    }
    return module_names{unknown_module, unknown_module};
  }
  const unsigned char* at = status_buffer + first_module_offset[static_cast<std::size_t>(number)];
  module_record record = read_module_record(at);
  const char* full = read_buffer_string(resolve_ptr(status_buffer, record.name));
  return module_names{base_name(full), full};
}

void build_proc_table() {
  count_process_records();
  index_module_list();
  add_entries();
}

void take_os2_snapshot() {
  status_buffer = static_cast<unsigned char*>(heap_alloc(status_buffer_size));
  if (status_buffer == nullptr) {
    fail_status_buffer_allocation();
  }
  if (DosQProcStatus(status_buffer, static_cast<std::uint16_t>(status_buffer_size)) != 0) {
    fail_status_buffer();
  }
  resolve_header();
  build_proc_table();
  // The entries hold copies of their names, so nothing points into it.
  release_status_buffer();
}

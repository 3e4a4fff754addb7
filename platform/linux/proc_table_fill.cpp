// The Linux processes into proc_table: the table grows by doubling, since
// a machine may have any number of processes.
#include "platform/linux/proc_reader.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::int32_t first_capacity = 64;

// Control bytes would act on the terminal; they show as '?'.
char* safe_copy(std::string_view name) {
  char* copy = copy_name(name.data(), name.size());
  for (char* c = copy; *c != '\0'; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      *c = '?';
    }
  }
  return copy;
}

}  // namespace

void add_proc_entry_for(const proc_process& process) {
  std::int32_t growth = proc_table.capacity < first_capacity ? first_capacity : proc_table.capacity;
  proc_entry* entry = add_proc_entry(growth);
  entry->pid = process.pid;
  entry->ppid = process.ppid;
  entry->mod_no = process.session;
  entry->run_count = process.run_count;
  entry->ready_count = process.ready_count;
  entry->block_count = process.block_count;
  entry->other_count = process.other_count;
  entry->name = safe_copy(process.name);
  entry->path = safe_copy(process.path);
}

void take_proc_snapshot(const char* root) {
  std::uint32_t self = 0;
  if (!read_proc(root, add_proc_entry_for, self)) {
    fail_trace_information();
  }
  count_children();
}

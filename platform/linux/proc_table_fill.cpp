// The Linux processes into proc_table: the table grows by doubling, since
// a machine may have any number of processes.
#include <vector>

#include "platform/linux/proc_reader.h"
#include "platform/locale_text.h"
#include "platform/sandbox.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::int32_t first_capacity = 64;

// Where a name is made printable before it is copied.
std::vector<char> printable;

// A name's bytes come from whoever named the program: control characters
// and invalid bytes would act on the terminal of whoever lists them, so
// each shows as '?' (in the locale the program runs in).
char* safe_copy(std::string_view name) {
  printable.resize(name.size() + 1);
  std::size_t length = make_printable(name.data(), name.size(), printable.data());
  return copy_name(printable.data(), length);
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
  restrict_to_reading(true);
  std::uint32_t self = 0;
  if (!read_proc(root, add_proc_entry_for, self)) {
    fail_trace_information(proc_failure_cause());
  }
  close_file_system();
  count_children();
}

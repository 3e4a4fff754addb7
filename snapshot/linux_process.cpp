#include "snapshot/linux_process.h"

#include <cstring>
#include <string_view>

#include "platform/locale_text.h"
#include "snapshot/proc_table.h"
#include "snapshot/wanted_details.h"

namespace {

constexpr std::int32_t first_capacity = 64;

// A name's bytes, for --json, where its printable copy differs from them:
// most names are printable already, and their copy is their bytes.
void keep_bytes_unlike(std::string_view bytes, const char* copy, const char*& kept,
                       std::uint32_t& length) {
  if (bytes.size() == std::strlen(copy) && bytes == std::string_view(copy)) {
    return;
  }
  kept = keep_apart(bytes.data(), bytes.size());
  length = static_cast<std::uint32_t>(bytes.size());
}

// A name's bytes come from whoever named the program: control characters
// and invalid bytes would act on the terminal of whoever lists them, so
// each shows as '?' (in the locale the program runs in). Made printable, a
// name is never longer, so both fit in the room the entry comes with. It
// is made printable once, here, with the columns it takes, which the
// listing uses to pad it.
void add_entry(const linux_process& process, bool with_arguments) {
  std::int32_t growth = proc_table.capacity < first_capacity ? first_capacity : proc_table.capacity;
  std::size_t names = process.name.size() + 1 + process.path.size() + 1;
  proc_entry* entry = add_proc_entry_with_names(growth, names);
  printable_text name = make_printable(process.name.data(), process.name.size(), entry->name);
  entry->name_width = static_cast<std::uint32_t>(name.columns);
  entry->path = entry->name + name.length + 1;
  (void)make_printable(process.path.data(), process.path.size(), entry->path);
  entry->pid = process.pid;
  entry->ppid = process.ppid;
  entry->mod_no = process.session;
  entry->run_count = process.run_count;
  entry->ready_count = process.ready_count;
  entry->block_count = process.block_count;
  entry->other_count = process.other_count;
  // Kept as recorded: a comparison tells two command lines apart by their
  // bytes, which showing them would blur.
  if (with_arguments) {
    entry->arguments = keep_apart(process.arguments.data(), process.arguments.size());
    entry->arguments_length = static_cast<std::uint32_t>(process.arguments.size());
    entry->arguments_cut = process.arguments_cut;
  }
  if (details_wanted.names_as_bytes) {
    keep_bytes_unlike(process.name, entry->name, entry->name_bytes, entry->name_bytes_length);
    keep_bytes_unlike(process.path, entry->path, entry->path_bytes, entry->path_bytes_length);
  }
  entry->start_time = process.start_time;
  entry->euid = process.euid;
  entry->kernel_thread = process.kernel_thread;
}

}  // namespace

void add_proc_entry_for(const linux_process& process) {
  add_entry(process, true);
}

void add_listed_proc_entry_for(const linux_process& process) {
  add_entry(process, false);
}

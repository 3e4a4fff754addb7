#include "snapshot/linux_process.h"

#include <cstring>
#include <new>
#include <string_view>

#include "platform/locale_text.h"
#include "snapshot/proc_table.h"
#include "snapshot/wanted_details.h"

namespace {

constexpr std::int32_t first_capacity = 64;

// How many entries the table grows by: it doubles, from first_capacity.
std::int32_t table_growth() {
  return proc_table.capacity < first_capacity ? first_capacity : proc_table.capacity;
}

// A name's bytes, for --json, where its printable copy differs from them:
// most names are printable already, and their copy is their bytes.
template <typename Keeper>
void keep_bytes_unlike(std::string_view bytes, const char* copy, const char*& kept,
                       std::uint32_t& length, Keeper& keep) {
  if (bytes.size() == std::strlen(copy) && bytes == std::string_view(copy)) {
    return;
  }
  kept = keep(bytes.data(), bytes.size());
  length = static_cast<std::uint32_t>(bytes.size());
}

// A name's bytes come from whoever named the program: control characters
// and invalid bytes would act on the terminal of whoever lists them, so
// each shows as '?' (in the locale the program runs in). Made printable, a
// name is never longer, so both fit in the room the entry comes with. It
// is made printable once, here, with the columns it takes, which the
// listing uses to pad it. `entry->name` points at that room; `keep`
// copies what no listing reads somewhere that lives as long as the entry.
template <typename Keeper>
void fill_entry(const linux_process& process, bool with_arguments, proc_entry* entry,
                Keeper& keep) {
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
    entry->arguments = keep(process.arguments.data(), process.arguments.size());
    entry->arguments_length = static_cast<std::uint32_t>(process.arguments.size());
    entry->arguments_cut = process.arguments_cut;
  }
  if (details_wanted.names_as_bytes) {
    keep_bytes_unlike(process.name, entry->name, entry->name_bytes, entry->name_bytes_length, keep);
    keep_bytes_unlike(process.path, entry->path, entry->path_bytes, entry->path_bytes_length, keep);
  }
  entry->start_time = process.start_time;
  entry->euid = process.euid;
  entry->kernel_thread = process.kernel_thread;
}

void add_entry(const linux_process& process, bool with_arguments) {
  std::size_t names = process.name.size() + 1 + process.path.size() + 1;
  proc_entry* entry = add_proc_entry_with_names(table_growth(), names);
  auto keep = [](const char* bytes, std::size_t size) { return keep_apart(bytes, size); };
  fill_entry(process, with_arguments, entry, keep);
}

// A built entry's room: the entry, its name and path, each with its NUL,
// then what add_entry keeps apart, in the order fill_entry keeps it.
std::size_t unaligned_built_size(const linux_process& process) {
  std::size_t size = sizeof(proc_entry) + process.name.size() + 1 + process.path.size() + 1 +
                     process.arguments.size();
  if (details_wanted.names_as_bytes) {
    size += process.name.size() + process.path.size();
  }
  return size;
}

// The texts of a built entry, pointed at where they lie after its room
// has moved: the name right after the entry, each text after the one
// before, and a text that was never kept is none.
void point_at_texts(proc_entry* entry) {
  entry->name = reinterpret_cast<char*>(entry + 1);
  entry->path = entry->name + std::strlen(entry->name) + 1;
  const char* kept = entry->path + std::strlen(entry->path) + 1;
  auto next = [&kept](const char*& text, std::uint32_t length) {
    if (text != nullptr) {
      text = kept;
      kept += length;
    }
  };
  next(entry->arguments, entry->arguments_length);
  next(entry->name_bytes, entry->name_bytes_length);
  next(entry->path_bytes, entry->path_bytes_length);
}

static_assert(alignof(proc_entry) <= built_entry_alignment);

}  // namespace

void add_proc_entry_for(const linux_process& process) {
  add_entry(process, true);
}

void add_listed_proc_entry_for(const linux_process& process) {
  add_entry(process, false);
}

std::size_t built_entry_size(const linux_process& process) {
  return (unaligned_built_size(process) + built_entry_alignment - 1) & ~(built_entry_alignment - 1);
}

proc_entry* build_proc_entry(const linux_process& process, void* room) {
  auto* entry = new (room) proc_entry();
  entry->name = reinterpret_cast<char*>(entry + 1);
  // What is kept apart follows the path, whose length is known only once
  // it is made printable: the first text kept finds it.
  char* next = nullptr;
  auto keep = [entry, &next](const char* bytes, std::size_t size) -> const char* {
    if (size == 0) {
      return nullptr;
    }
    if (next == nullptr) {
      next = entry->path + std::strlen(entry->path) + 1;
    }
    char* copy = next;
    std::memcpy(copy, bytes, size);
    next += size;
    return copy;
  };
  fill_entry(process, true, entry, keep);
  return entry;
}

void adopt_built_entry(void* room) {
  auto* entry = static_cast<proc_entry*>(room);
  point_at_texts(entry);
  adopt_proc_entry(table_growth(), entry);
}

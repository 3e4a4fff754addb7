#include "snapshot/proc_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/fatal.h"
#include "platform/heap.h"
#include "snapshot/id_index.h"

process_table proc_table = {nullptr, 0, 0};

namespace {

// Growth moves only the pointer slots, so entry pointers handed out earlier stay valid. `growth`
// must be above zero, or a full table gains no slot.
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

// Entries and names cut from large blocks. Each block begins with a link
// to the one before it, so that every block stays reachable.
constexpr std::size_t arena_block_size = std::size_t{64} * 1024;
struct arena_block {
  arena_block* before;
};
struct arena {
  arena_block* last = nullptr;  // the newest block, or nullptr
  std::size_t used = 0;
  std::size_t size = 0;
};
// The entries with their names, which every listing walks, and apart
// from them what only a comparison reads, so that it does not spread the
// entries over more memory.
arena entry_arena;
arena apart_arena;

void* from_arena(arena& from, std::size_t size, std::size_t alignment) {
  std::size_t start = (from.used + alignment - 1) & ~(alignment - 1);
  if (from.last == nullptr || start + size > from.size) {
    std::size_t block_size = std::max(arena_block_size, sizeof(arena_block) + size);
    auto* block = static_cast<arena_block*>(heap_alloc(block_size));
    if (block == nullptr) {
      fail_out_of_memory();
    }
    block->before = from.last;
    from.last = block;
    from.size = block_size;
    start = sizeof(arena_block);
  }
  from.used = start + size;
  return reinterpret_cast<char*>(from.last) + start;
}

// Memory of entries built elsewhere, with how to release it.
struct entry_memory {
  void* memory;
  std::size_t size;
  entry_memory_release release;
};
std::vector<entry_memory> kept_entry_memory;

void release_arena(arena& from) {
  while (from.last != nullptr) {
    arena_block* before = from.last->before;
    heap_release(from.last);
    from.last = before;
  }
  from = arena{};
}

}  // namespace

proc_entry* add_proc_entry_with_names(std::int32_t growth, std::size_t name_bytes) {
  make_room_for_entry(growth);
  void* room = from_arena(entry_arena, sizeof(proc_entry) + name_bytes, alignof(proc_entry));
  auto* entry = new (room) proc_entry();
  entry->name = reinterpret_cast<char*>(entry + 1);
  proc_table.entries[proc_table.count++] = entry;
  return entry;
}

void adopt_proc_entry(std::int32_t growth, proc_entry* entry) {
  make_room_for_entry(growth);
  proc_table.entries[proc_table.count++] = entry;
}

void keep_entry_memory(void* memory, std::size_t size, entry_memory_release release) {
  kept_entry_memory.push_back(entry_memory{memory, size, release});
}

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

void release_proc_table() {
  // Entries from neither the arena nor elsewhere are add_proc_entry's.
  if (entry_arena.last == nullptr && kept_entry_memory.empty()) {
    for (std::int32_t i = 0; i < proc_table.count; ++i) {
      heap_release(proc_table.entries[i]->name);
      heap_release(proc_table.entries[i]->path);
      heap_release(proc_table.entries[i]);
    }
  }
  release_arena(entry_arena);
  release_arena(apart_arena);
  for (const entry_memory& kept : kept_entry_memory) {
    kept.release(kept.memory, kept.size);
  }
  kept_entry_memory.clear();
  heap_release(proc_table.entries);
  proc_table = process_table{nullptr, 0, 0};
}

const char* keep_apart(const char* bytes, std::size_t size) {
  if (size == 0) {
    return nullptr;
  }
  auto* copy = static_cast<char*>(from_arena(apart_arena, size, 1));
  std::memcpy(copy, bytes, size);
  return copy;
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

namespace {

// Ids this much above the table's size, and a count for each id would
// take more memory than sorting them does.
constexpr std::uint32_t ids_a_process = 16;
constexpr std::uint32_t fewest_ids = 4096;

// The largest pid, where every pid lies below the bound that a count for
// each id may take; 0 and false otherwise.
bool largest_pid_if_dense(std::uint32_t& largest) {
  auto bound = static_cast<std::uint64_t>(proc_table.count) * ids_a_process + fewest_ids;
  largest = 0;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    largest = std::max(largest, proc_table.entries[i]->pid);
  }
  return largest < bound;
}

// Where the pids lie close together, as a system hands them out, a count
// for each id up to the largest pid is the children's count itself: two
// passes, with no sorting at all. A ppid above every pid is no entry's.
bool count_children_of_dense_pids() {
  std::uint32_t largest = 0;
  if (!largest_pid_if_dense(largest)) {
    return false;
  }
  std::vector<std::uint32_t> children(std::size_t{largest} + 1, 0);
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    std::uint32_t ppid = proc_table.entries[i]->ppid;
    if (ppid <= largest) {
      ++children[ppid];
    }
  }
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    proc_table.entries[i]->children = children[proc_table.entries[i]->pid];
  }
  return true;
}

}  // namespace

// Same result as comparing every pid with every ppid. Where the pids are
// spread wide, the pids and ppids are numbered together, all at once
// (id_index.h), each ppid's number counts a child, and each pid's number
// gives its count, in passes through arrays in order.
void count_children() {
  if (count_children_of_dense_pids()) {
    return;
  }
  auto count = static_cast<std::size_t>(proc_table.count);
  std::vector<std::uint32_t> ids(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    ids[2 * i] = entry.pid;
    ids[2 * i + 1] = entry.ppid;
  }
  std::vector<std::int32_t> numbers(2 * count);
  sorted_ids numbered;
  numbered.number(ids, numbers);
  std::vector<std::uint32_t> children(static_cast<std::size_t>(numbered.size()), 0);
  for (std::size_t i = 0; i < count; ++i) {
    ++children[static_cast<std::size_t>(numbers[2 * i + 1])];
  }
  for (std::size_t i = 0; i < count; ++i) {
    proc_table.entries[i]->children = children[static_cast<std::size_t>(numbers[2 * i])];
  }
}

std::uint64_t proc_table_threads() {
  std::uint64_t threads = 0;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    for (std::int32_t tally :
         {entry.ready_count, entry.block_count, entry.run_count, entry.other_count}) {
      threads += static_cast<std::uint64_t>(tally);
    }
  }
  return threads;
}

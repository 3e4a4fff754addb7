#include "literal_tree.h"

#include "platform/streams.h"
#include "snapshot/proc_table.h"

namespace literal {

namespace {

constexpr std::uint32_t root_pid = 1;

// The five-byte drawing pieces, in code page 437.
const char bar_column[] = " \xB3   ";
const char blank_column[] = "     ";
const char tee[] = " \xC3\xC4\xC4\xC4";
const char corner[] = " \xC0\xC4\xC4\xC4";
constexpr std::size_t piece_length = 5;

void print_piece(const char* piece) {
  stream_write(standard_output, piece, piece_length);
}

// The ancestor of `entry` at depth `level` - 1: process 1 for level 0,
// otherwise found from the entry's parent one parent_of step at a time.
std::uint32_t ancestor_for_column(const proc_entry& entry, int depth, int level) {
  if (level == 0) {
    return root_pid;
  }
  std::uint32_t ancestor = entry.ppid;
  for (int step = 0; step < depth - level; ++step) {
    ancestor = parent_of(ancestor);
  }
  return ancestor;
}

void print_columns(const proc_entry& entry, int depth) {
  for (int level = 0; level < depth; ++level) {
    bool bar = has_unprinted_child(ancestor_for_column(entry, depth, level));
    print_piece(bar ? bar_column : blank_column);
  }
}

}  // namespace

bool has_unprinted_child(std::uint32_t id) {
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    if (entry.printed == 0 && entry.ppid == id) {
      return true;
    }
  }
  return false;
}

bool has_later_sibling(std::uint32_t parent, std::int32_t index) {
  for (int i = index + 1; i < proc_table.count; ++i) {
    if (proc_table.entries[i]->ppid == parent) {
      return true;
    }
  }
  return false;
}

std::uint32_t parent_of(std::uint32_t id) {
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    if (proc_table.entries[i]->pid == id) {
      return proc_table.entries[i]->ppid;
    }
  }
  stream_printf(standard_output, "\nError: Unknown parent for PID %04x\n", id);
  end_program(1);
}

void print_tree(std::uint32_t parent, int depth) {
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    proc_entry& entry = *proc_table.entries[i];
    if (entry.ppid != parent || entry.printed != 0) {
      continue;
    }
    print_columns(entry, depth);
    print_piece(has_later_sibling(parent, i) ? tee : corner);
    stream_printf(standard_output, " %s (PID=%04x)\n", entry.name, entry.pid);
    entry.printed = 1;
    print_tree(entry.pid, depth + 1);
  }
}

}  // namespace literal

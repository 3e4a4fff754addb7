/*
 * Prints the process tree depth first, each line built from ancestor columns, a branch glyph, then
 * the name and pid. The `printed` marks in the shared process table carry the state: the recursion
 * sets them as it goes, and the columns read them to tell which ancestors still have children to
 * come. A second walk from the same parent prints nothing until the marks are cleared.
 */
#include "literal_tree.h"

#include <cstring>

#include "platform/fatal.h"
#include "platform/streams.h"
#include "report/glyphs.h"
#include "snapshot/proc_table.h"

namespace literal {

namespace {

constexpr std::uint32_t root_pid = 1;

void print_text(const char* text) {
  stream_write(standard_output, text, std::strlen(text));
}

// A drawing piece: a space, the glyph, and three columns of `fill`.
void print_piece(const char* glyph, const char* fill) {
  print_text(" ");
  print_text(glyph);
  for (int k = 0; k < 3; ++k) {
    print_text(fill);
  }
}

// The ancestor of `entry` at depth `level` - 1: process 1 for level 0,
// otherwise found from the entry's parent one parent_of step at a time.
std::uint32_t ancestor_for_column(const proc_entry& entry, int depth, int level) {
  if (level == 0) {
    return root_pid;
  }
  std::uint32_t ancestor = entry.ppid;
  // At depth 3, level 1 takes two steps up from the parent at depth 2 and lands on depth 0.
  for (int step = 0; step < depth - level; ++step) {
    ancestor = parent_of(ancestor);
  }
  return ancestor;
}

void print_columns(const proc_entry& entry, int depth) {
  for (int level = 0; level < depth; ++level) {
    bool bar = has_unprinted_child(ancestor_for_column(entry, depth, level));
    print_piece(bar ? output_glyphs().vertical : " ", " ");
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
  // Must not return, as no value follows for the caller.
  fail_unknown_parent(id);
}

void print_tree(std::uint32_t parent, int depth) {
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    proc_entry& entry = *proc_table.entries[i];
    if (entry.ppid != parent || entry.printed != 0) {
      continue;
    }
    print_columns(entry, depth);
    const line_glyphs& glyphs = output_glyphs();
    // Table order alone picks the corner: the last entry with this parent gets it.
    print_piece(has_later_sibling(parent, i) ? glyphs.vertical_and_right : glyphs.up_and_right,
                glyphs.horizontal);
    stream_printf(standard_output, " %s (PID=%04x)\n", entry.name, entry.pid);
    // Marked before the descent, so that a last child leaves blanks below it and a process that is
    // its own parent is not entered again.
    entry.printed = 1;
    print_tree(entry.pid, depth + 1);
  }
}

}  // namespace literal

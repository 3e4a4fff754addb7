// The tree, at a cost proportional to the bytes it writes plus the table's
// size. It prints exactly what the plain rules give (see each function in
// report.h), using indexes built once over the table:
//
// - The entries whose ppid is X, in table order, are X's child list. A call
//   for parent X always prints the first unprinted entry of that list, so
//   the printed ones are always a prefix of it: a count per id tells which
//   children are printed and whether one is left.
// - parent_of looks up the first entry with a pid in one step.
// - The ancestors a line's columns need are looked up once per line rather
//   than once per column.
// - The traversal keeps its own stack, so no tree is too deep for it.
#include <array>
#include <cstring>

#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::uint16_t root_pid = 1;
constexpr std::size_t id_space = 0x10000;
constexpr std::size_t max_entries = 0x8000;  // the table's count is a 16-bit signed number
constexpr int no_entry = -1;

// The five-byte drawing pieces, in code page 437.
const char bar_column[] = " \xB3   ";
const char blank_column[] = "     ";
const char tee[] = " \xC3\xC4\xC4\xC4";
const char corner[] = " \xC0\xC4\xC4\xC4";
constexpr std::size_t piece_length = 5;

// Child lists: the table indexes of the entries whose ppid is X are
// children[child_start[X]] up to children[child_start[X + 1]], ascending.
std::array<int, id_space + 1> child_start;
std::array<std::int16_t, max_entries> children;

// How many of X's children, from the front of its list, are printed.
std::array<int, id_space> printed_children;

// Table index of the first entry with each pid, or no_entry.
std::array<int, id_space> first_with_pid;

// The ancestor ids of the line being printed: line_ancestors[k] is found
// from the entry's ppid by k parent_of steps.
std::array<std::uint16_t, max_entries> line_ancestors;

struct tree_frame {
  std::uint16_t parent;
  int depth;
};

// The calls under way, innermost last.
std::array<tree_frame, max_entries + 1> frames;

void index_table() {
  child_start.fill(0);
  first_with_pid.fill(no_entry);
  for (std::int16_t i = proc_table.count - 1; i >= 0; --i) {
    const proc_entry& entry = *proc_table.entries[i];
    ++child_start[entry.ppid + 1U];
    first_with_pid[entry.pid] = i;
  }
  for (std::size_t id = 0; id < id_space; ++id) {
    child_start[id + 1] += child_start[id];
  }
  std::array<int, id_space>& next_slot = printed_children;  // reused before it is needed
  std::copy(child_start.begin(), child_start.end() - 1, next_slot.begin());
  for (std::int16_t i = 0; i < proc_table.count; ++i) {
    children[static_cast<std::size_t>(next_slot[proc_table.entries[i]->ppid]++)] = i;
  }
  for (std::size_t id = 0; id < id_space; ++id) {
    int printed = 0;
    int length = child_start[id + 1] - child_start[id];
    while (printed < length &&
           proc_table.entries[children[static_cast<std::size_t>(child_start[id] + printed)]]
                   ->printed != 0) {
      ++printed;
    }
    printed_children[id] = printed;
  }
}

int child_count(std::uint16_t id) { return child_start[id + 1U] - child_start[id]; }

// The table index of the next child of `id` to print, or no_entry.
int next_unprinted_child(std::uint16_t id) {
  if (printed_children[id] == child_count(id)) {
    return no_entry;
  }
  return children[static_cast<std::size_t>(child_start[id] + printed_children[id])];
}

// Pieces of one line, gathered so that a deep line costs few writes.
class piece_writer {
 public:
  void add(const char* piece) {
    if (used_ + piece_length > sizeof bytes_) {
      flush();
    }
    std::memcpy(bytes_ + used_, piece, piece_length);
    used_ += piece_length;
  }
  void flush() {
    stream_write(standard_output, bytes_, used_);
    used_ = 0;
  }

 private:
  char bytes_[4096];
  std::size_t used_ = 0;
};

// Column 0 hangs from process 1; column L from the ancestor at depth L - 1,
// which is line_ancestors[depth - L]. Column 0 is written before the
// ancestors are looked up, so that a failed lookup follows it.
void print_columns(const proc_entry& entry, int depth, piece_writer& line) {
  if (depth <= 0) {
    return;
  }
  line.add(has_unprinted_child(root_pid) ? bar_column : blank_column);
  line.flush();
  line_ancestors[0] = entry.ppid;
  for (int step = 1; step < depth; ++step) {
    line_ancestors[static_cast<std::size_t>(step)] =
        parent_of(line_ancestors[static_cast<std::size_t>(step - 1)]);
  }
  for (int level = 1; level < depth; ++level) {
    std::uint16_t ancestor = line_ancestors[static_cast<std::size_t>(depth - level)];
    line.add(has_unprinted_child(ancestor) ? bar_column : blank_column);
  }
}

void print_line(proc_entry& entry, int index, int depth) {
  piece_writer line;
  print_columns(entry, depth, line);
  line.add(has_later_sibling(entry.ppid, index) ? tee : corner);
  line.flush();
  stream_printf(standard_output, " %s (PID=%04x)\n", entry.name, entry.pid);
}

}  // namespace

bool has_unprinted_child(std::uint16_t id) { return printed_children[id] < child_count(id); }

bool has_later_sibling(std::uint16_t parent, int index) {
  int count = child_count(parent);
  return count > 0 && children[static_cast<std::size_t>(child_start[parent + 1U] - 1)] > index;
}

std::uint16_t parent_of(std::uint16_t id) {
  if (first_with_pid[id] == no_entry) {
    stream_printf(standard_output, "\nError: Unknown parent for PID %04x\n", id);
    end_program(1);
  }
  return proc_table.entries[first_with_pid[id]]->ppid;
}

void print_tree(std::uint16_t parent, int depth) {
  index_table();
  std::size_t calls = 0;
  frames[calls++] = tree_frame{parent, depth};
  while (calls > 0) {
    tree_frame frame = frames[calls - 1];
    int index = next_unprinted_child(frame.parent);
    if (index == no_entry) {
      --calls;
      continue;
    }
    proc_entry& entry = *proc_table.entries[index];
    print_line(entry, index, frame.depth);
    entry.printed = 1;
    ++printed_children[frame.parent];
    frames[calls++] = tree_frame{entry.pid, frame.depth + 1};
  }
}

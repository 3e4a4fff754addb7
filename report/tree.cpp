// The tree, at a cost proportional to the bytes it writes plus the table's
// size. It prints exactly what the plain rules give (see each function in
// report.h), using indexes built once over the table:
//
// - Indexes keep a slot per id (see id_slots.h).
// - The entries whose ppid is X, in table order, are X's child list. A call
//   for parent X always prints the first unprinted entry of that list, so
//   the printed ones are always a prefix of it: a count per id tells which
//   children are printed and whether one is left.
// - parent_of looks up the first entry with a pid in one step.
// - The traversal keeps its own stack, so no tree is too deep for it.
// - While the ancestors that parent_of finds are the parents on the stack,
//   each a different id, a column cannot change while the lines below it
//   are printed: the columns are kept as a ready-made line prefix, one
//   piece added per level. Otherwise (repeated ids, cycles) a line's
//   ancestors are looked up once per line rather than once per column.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/id_slots.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::uint16_t root_pid = 1;
constexpr std::size_t max_entries = 0x8000;  // the table's count is a 16-bit signed number
constexpr int no_entry = -1;

// The five-byte drawing pieces, in code page 437.
const char bar_column[] = " \xB3   ";
const char blank_column[] = "     ";
const char tee[] = " \xC3\xC4\xC4\xC4";
const char corner[] = " \xC0\xC4\xC4\xC4";
constexpr std::size_t piece_length = 5;

// Child lists: the table indexes of the entries whose ppid is X are
// children[child_start(X)] onwards, child_count(X) of them, ascending.
id_slots<int> first_child_slot;
id_slots<int> child_total;
std::array<std::int16_t, max_entries> children;

// How many of X's children, from the front of its list, are printed.
id_slots<int> printed_children;

// parent_of's answer for each id, plus one: the ppid of the first entry
// with that pid; 0 when no entry has it.
id_slots<int> parent_by_pid;

// The ancestor ids of the line being printed: line_ancestors[k] is found
// from the entry's ppid by k parent_of steps.
std::array<std::uint16_t, max_entries> line_ancestors;

struct tree_frame {
  std::uint16_t parent;
  int depth;
  // Whether line_prefix holds the columns 1 to depth - 1 of this frame's
  // lines: the frame index is the depth, parent_of of each frame's parent
  // is the parent of the frame below, and no lower frame has this parent.
  bool prefix_ready;
};

// The calls under way, innermost last.
std::array<tree_frame, max_entries + 1> frames;

// How many frames on the stack have each id as their parent.
id_slots<int> frames_with_parent;

// Column L (from 1) of the lines of a prefix_ready frame, at 5 * (L - 1).
std::array<char, piece_length * max_entries> line_prefix;

// Columns 1 to this are up to date in line_prefix. A frame whose parent is
// already on the stack prints children of a lower frame's parent and so
// may change any column: the prefix is then rebuilt when next used.
std::size_t prefix_levels_valid = 0;

// The table build leaves every entry unprinted; only the tree marks them.
void index_table() {
  for (id_slots<int>* slots :
       {&first_child_slot, &child_total, &printed_children, &parent_by_pid, &frames_with_parent}) {
    slots->clear();
  }
  for (int i = proc_table.count - 1; i >= 0; --i) {
    const proc_entry& entry = *proc_table.entries[i];
    ++child_total.at(entry.ppid);
    parent_by_pid.at(entry.pid) = entry.ppid + 1;
  }
  int next_free = 0;
  for (std::uint16_t id : child_total) {
    first_child_slot.at(id) = next_free;
    next_free += child_total.get(id);
  }
  for (std::int16_t i = 0; i < proc_table.count; ++i) {
    std::uint16_t parent = proc_table.entries[i]->ppid;
    int slot = first_child_slot.get(parent) + printed_children.at(parent)++;
    children[static_cast<std::size_t>(slot)] = i;
  }
  printed_children.clear();
}

// The table index of the next child of `id` to print, or no_entry.
int next_unprinted_child(std::uint16_t id) {
  if (!has_unprinted_child(id)) {
    return no_entry;
  }
  int slot = first_child_slot.get(id) + printed_children.get(id);
  return children[static_cast<std::size_t>(slot)];
}

void mark_printed(proc_entry& entry) {
  entry.printed = 1;
  ++printed_children.at(entry.ppid);
}

// Where the pieces of one line are gathered, so that a deep line costs few
// writes.
char line_pieces[4096];

class piece_writer {
 public:
  void add(const char* piece) { add_bytes(piece, piece_length); }
  void add_bytes(const char* pieces, std::size_t length) {
    if (used_ + length > sizeof line_pieces) {
      flush();
      stream_write(standard_output, pieces, length);
      return;
    }
    std::memcpy(line_pieces + used_, pieces, length);
    used_ += length;
  }
  void flush() {
    stream_write(standard_output, line_pieces, used_);
    used_ = 0;
  }

 private:
  std::size_t used_ = 0;
};

const char* column_for(std::uint16_t ancestor) {
  return has_unprinted_child(ancestor) ? bar_column : blank_column;
}

// Looks up the ancestors of a line at `depth` whose parent is `parent`:
// line_ancestors[k] is k parent_of steps from the parent.
void look_up_ancestors(std::uint16_t parent, int depth) {
  line_ancestors[0] = parent;
  for (std::size_t step = 1; step < static_cast<std::size_t>(depth); ++step) {
    line_ancestors[step] = parent_of(line_ancestors[step - 1]);
  }
}

// Column 0 hangs from process 1; column L from the ancestor at depth L - 1,
// which is depth - L parent_of steps from the line's parent. Column 0 needs
// no lookup, so a failed lookup's message follows it.
void print_columns(const tree_frame& frame, piece_writer& line) {
  if (frame.depth <= 0) {
    return;
  }
  line.add(column_for(root_pid));
  if (frame.prefix_ready) {
    auto levels = static_cast<std::size_t>(frame.depth - 1);
    for (std::size_t level = prefix_levels_valid + 1; level <= levels; ++level) {
      std::memcpy(line_prefix.data() + piece_length * (level - 1), column_for(frames[level].parent),
                  piece_length);
    }
    prefix_levels_valid = std::max(prefix_levels_valid, levels);
    line.add_bytes(line_prefix.data(), piece_length * levels);
    return;
  }
  line.flush();  // a failed lookup's message comes after column 0
  look_up_ancestors(frame.parent, frame.depth);
  for (int level = 1; level < frame.depth; ++level) {
    line.add(column_for(line_ancestors[static_cast<std::size_t>(frame.depth - level)]));
  }
}

void print_line(const proc_entry& entry, int index, const tree_frame& frame) {
  piece_writer line;
  print_columns(frame, line);
  line.add(has_later_sibling(entry.ppid, index) ? tee : corner);
  line.flush();
  stream_printf(standard_output, " %s (PID=%04x)\n", entry.name, entry.pid);
}

bool prefix_ready(std::size_t frame, std::uint16_t parent, int depth, bool parent_on_stack) {
  if (static_cast<std::size_t>(depth) != frame || parent_on_stack) {
    return false;
  }
  if (depth <= 1) {
    return true;
  }
  const tree_frame& below = frames[frame - 1];
  return below.prefix_ready && parent_by_pid.get(parent) == below.parent + 1;
}

// The new frame's lines have one column more than the frame below: the
// one that hangs from the frame below's parent.
void push_frame(std::size_t& calls, std::uint16_t parent, int depth) {
  bool parent_on_stack = frames_with_parent.get(parent) > 0;
  bool ready = prefix_ready(calls, parent, depth, parent_on_stack);
  if (parent_on_stack) {
    prefix_levels_valid = 0;
  }
  if (ready && depth >= 2) {
    auto level = static_cast<std::size_t>(depth - 1);
    std::memcpy(line_prefix.data() + piece_length * (level - 1),
                column_for(frames[calls - 1].parent), piece_length);
    if (prefix_levels_valid + 1 >= level) {
      prefix_levels_valid = level;  // the levels below are still valid
    }
  }
  frames[calls] = tree_frame{parent, depth, ready};
  ++frames_with_parent.at(parent);
  ++calls;
}

void pop_frame(std::size_t& calls) {
  --calls;
  --frames_with_parent.at(frames[calls].parent);
}

}  // namespace

bool has_unprinted_child(std::uint16_t id) {
  return printed_children.get(id) < child_total.get(id);
}

bool has_later_sibling(std::uint16_t parent, int index) {
  int count = child_total.get(parent);
  int last = first_child_slot.get(parent) + count - 1;
  return count > 0 && children[static_cast<std::size_t>(last)] > index;
}

std::uint16_t parent_of(std::uint16_t id) {
  int parent_plus_one = parent_by_pid.get(id);
  if (parent_plus_one == 0) {
    stream_printf(standard_output, "\nError: Unknown parent for PID %04x\n", id);
    end_program(1);
  }
  return static_cast<std::uint16_t>(parent_plus_one - 1);
}

void print_tree(std::uint16_t parent, int depth) {
  index_table();
  prefix_levels_valid = 0;
  std::size_t calls = 0;
  push_frame(calls, parent, depth);
  while (calls > 0) {
    const tree_frame& frame = frames[calls - 1];
    int index = next_unprinted_child(frame.parent);
    if (index == no_entry) {
      pop_frame(calls);
      continue;
    }
    proc_entry& entry = *proc_table.entries[index];
    print_line(entry, index, frame);
    mark_printed(entry);
    push_frame(calls, entry.pid, frame.depth + 1);
  }
}

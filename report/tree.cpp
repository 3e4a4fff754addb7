// The tree, at a cost proportional to the bytes it writes plus the table's
// size. It prints what these rules give, with indexes built once per call:
//
// - print_tree(parent, depth) goes through the table in order and, for
//   each entry whose ppid is `parent` and that is not printed yet, prints
//   its line, marks it printed and calls print_tree(its pid, depth + 1).
// - A line has `depth` columns, then a tee when a later entry in the
//   table has the same parent (printed or not), else a corner, then the
//   name and pid. Column 0 hangs from process 1; column L from the id that
//   depth - L parent_of steps from the line's parent give. A column shows
//   a bar while the id it hangs from has a child not printed yet.
//
// Every distinct id gets a number (id_index.h). The entries whose ppid is
// X, in table order, are X's child list; a cursor per id skips the printed
// ones, so each list is passed once. parent_of is one step through an
// array, and the traversal keeps its own stack, so no tree is too deep.
// An entry that the run's selection hides is in no child list, so that it
// is never printed, nor counted as a later sibling or a child to come.
// The trees of a selection's roots share one indexing of the table.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/fatal.h"
#include "platform/streams.h"
#include "report/arguments_text.h"
#include "report/glyphs.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/id_index.h"
#include "snapshot/proc_table.h"
#include "snapshot/selection.h"

namespace {

constexpr std::uint32_t root_pid = 1;
constexpr std::int32_t none = -1;

// A drawing piece, five columns wide, in the glyphs of the output. Its
// text ends its room. A line is put together from its end, a room at a
// time: what a room holds before the text lands where the pieces to its
// left go next, and copying a whole room is faster than copying a length.
constexpr std::size_t piece_room = 16;
struct tree_piece {
  char room[piece_room];
  std::size_t length;
};

// A space, the glyph, then three columns of `fill`: glyphs are at most
// three bytes, so the text fits its room.
tree_piece make_piece(const char* glyph, const char* fill) {
  char text[piece_room + 1];
  int written = std::snprintf(text, sizeof text, " %s%s%s%s", glyph, fill, fill, fill);
  auto length = static_cast<std::size_t>(written < 0 ? 0 : written);
  length = length < piece_room ? length : piece_room;
  tree_piece piece{};
  std::memcpy(piece.room + piece_room - length, text, length);
  piece.length = length;
  return piece;
}

const char* text_of(const tree_piece& piece) {
  return piece.room + piece_room - piece.length;
}

struct tree_pieces {
  tree_piece bar_column;    // below an id with children still to come
  tree_piece blank_column;  // below one without
  tree_piece tee;           // a line with a later sibling
  tree_piece corner;        // a line without
};

tree_pieces make_pieces(const line_glyphs& glyphs) {
  return {make_piece(glyphs.vertical, " "), make_piece(" ", " "),
          make_piece(glyphs.vertical_and_right, glyphs.horizontal),
          make_piece(glyphs.up_and_right, glyphs.horizontal)};
}

// The pieces of the print_tree call under way.
tree_pieces pieces;

// Whether the print_tree call under way writes pids in decimal, as under
// native conventions every Linux interface reads them, or as OS/2 writes
// them, in four hexadecimal digits or more.
bool decimal_pids = false;

// Every pid and ppid of the table, numbered.
id_index ids;

// The child list of an id number: child_entries[start] up to
// child_entries[end], table indexes in ascending order, and where in it
// the first child not known to be printed is. The cursor only moves
// forward, so each list is passed once however often the tree asks
// whether an id has a child not printed; a column asks it of an id whose
// children are all printed in one look.
struct child_list {
  std::int32_t cursor;
  std::int32_t end;
  std::int32_t start;
};
std::vector<child_list> child_lists;  // by id number
std::vector<std::int32_t> child_entries;

// Per id number: parent_of's answer as an id number, or none when no
// entry has that pid.
std::vector<std::int32_t> parent_number;

// Per table index: the id numbers of the entry's pid and ppid, so that
// each id is looked up once, when the ids are numbered.
std::vector<std::int32_t> pid_numbers;
std::vector<std::int32_t> ppid_numbers;

// The entries' printed marks by table index, which print_tree reads and
// sets along with the entries' own: a line asks about the children of
// each id its columns hang from, entries scattered through memory, and
// these marks lie together. Copied from the entries when the ids are
// numbered, which looks at each entry anyway.
std::vector<std::uint8_t> printed_marks;

// Per table index: 1 where the selection hides the entry.
std::vector<std::uint8_t> hidden_marks;

// The id number of the tree's root, or none: column 0 of every line hangs
// from it. Process 1, but for the other roots of a selection.
std::int32_t root_number = none;

// The table the indexes were built for.
proc_entry** indexed_entries = nullptr;
std::int32_t indexed_count = -1;

struct tree_frame {
  std::int32_t parent;  // id number
  int depth;
};

// The calls under way, innermost last.
std::vector<tree_frame> frames;

// The bytes of the line being printed, at the end of a buffer that grows
// to the deepest line and is reused.
std::vector<char> line;

void number_ids() {
  auto count = static_cast<std::size_t>(proc_table.count);
  ids.reset(count);  // most parents are pids too
  pid_numbers.resize(count);
  ppid_numbers.resize(count);
  printed_marks.resize(count);
  hidden_marks.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    pid_numbers[i] = ids.add(entry.pid);
    ppid_numbers[i] = ids.add(entry.ppid);
    printed_marks[i] = entry.printed != 0 ? 1 : 0;
    hidden_marks[i] = entry.hidden ? 1 : 0;
  }
  root_number = ids.find(root_pid);
}

void index_parents() {
  parent_number.assign(static_cast<std::size_t>(ids.size()), none);
  for (std::size_t i = 0; i < pid_numbers.size(); ++i) {
    std::int32_t& parent = parent_number[static_cast<std::size_t>(pid_numbers[i])];
    if (parent == none) {
      parent = ppid_numbers[i];
    }
  }
}

void index_children() {
  child_lists.assign(static_cast<std::size_t>(ids.size()), child_list{0, 0, 0});
  for (std::size_t i = 0; i < ppid_numbers.size(); ++i) {
    child_lists[static_cast<std::size_t>(ppid_numbers[i])].end += hidden_marks[i] != 0 ? 0 : 1;
  }
  std::int32_t start = 0;
  for (child_list& list : child_lists) {
    std::int32_t count = list.end;
    list = child_list{start, start, start};  // `end` counts the entries placed
    start += count;
  }
  child_entries.resize(static_cast<std::size_t>(start));
  for (std::size_t i = 0; i < ppid_numbers.size(); ++i) {
    if (hidden_marks[i] != 0) {
      continue;
    }
    child_list& list = child_lists[static_cast<std::size_t>(ppid_numbers[i])];
    child_entries[static_cast<std::size_t>(list.end++)] = static_cast<std::int32_t>(i);
  }
}

void index_table() {
  number_ids();
  index_parents();
  index_children();
  indexed_entries = proc_table.entries;
  indexed_count = proc_table.count;
}

void ensure_indexed() {
  if (indexed_entries != proc_table.entries || indexed_count != proc_table.count) {
    index_table();
  }
}

// The table index of the first child of id number n not printed, or none,
// by `printed` (a table index's mark).
template <typename Marks>
std::int32_t next_unprinted_child(std::int32_t n, Marks printed) {
  if (n == none) {
    return none;
  }
  child_list& list = child_lists[static_cast<std::size_t>(n)];
  while (list.cursor < list.end && printed(child_entries[static_cast<std::size_t>(list.cursor)])) {
    ++list.cursor;
  }
  return list.cursor < list.end ? child_entries[static_cast<std::size_t>(list.cursor)] : none;
}

// The entries' own marks, as the helpers read them.
bool entry_printed(std::int32_t index) {
  return proc_table.entries[index]->printed != 0;
}

bool marked_printed(std::int32_t index) {
  return printed_marks[static_cast<std::size_t>(index)] != 0;
}

bool later_sibling(std::int32_t n, std::int32_t index) {
  if (n == none) {
    return false;
  }
  const child_list& list = child_lists[static_cast<std::size_t>(n)];
  return list.end > list.start && child_entries[static_cast<std::size_t>(list.end - 1)] > index;
}

const tree_piece* column_for(std::int32_t n) {
  return next_unprinted_child(n, marked_printed) != none ? &pieces.bar_column
                                                         : &pieces.blank_column;
}

// Puts `piece` before the line's bytes that start at `at`, and returns
// where they start now.
std::size_t put_before(std::size_t at, const tree_piece& piece) {
  std::memcpy(line.data() + at - piece_room, piece.room, piece_room);
  return at - piece.length;
}

// Columns 1 to depth - 1, right to left, before `at`: column L hangs from
// the id that depth - L parent_of steps from `parent` give, so one walk up
// finds them all. A lookup that fails ends the run after column 0.
std::size_t put_ancestor_columns(std::size_t at, std::int32_t parent, int depth,
                                 const tree_piece& column_0) {
  std::int32_t n = parent;
  for (int level = depth - 1; level >= 1; --level) {
    std::int32_t up = parent_number[static_cast<std::size_t>(n)];
    if (up == none) {
      stream_write(standard_output, text_of(column_0), column_0.length);
      fail_unknown_parent(ids.id_of(n));
    }
    at = put_before(at, *column_for(up));
    n = up;
  }
  return at;
}

// The most bytes " (PID=%u)\n" or " (PID=%04x)\n" takes.
constexpr std::size_t pid_end_room = 32;

// " (PID=%u)", or " (PID=%04x)" as OS/2 writes it, at `out`, which
// has pid_end_room bytes: std::to_chars writes the digits printf would,
// without printf's cost per line. Returns the end.
char* put_pid_end(char* out, std::uint32_t pid) {
  constexpr std::string_view start = " (PID=";
  constexpr int least_hexadecimal_digits = 4;
  std::memcpy(out, start.data(), start.size());
  char* digits = out + start.size();
  char* end = std::to_chars(digits, out + pid_end_room, pid, decimal_pids ? 10 : 16).ptr;
  int zeros = decimal_pids ? 0 : least_hexadecimal_digits - static_cast<int>(end - digits);
  if (zeros > 0) {
    std::memmove(digits + zeros, digits, static_cast<std::size_t>(end - digits));
    std::memset(digits, '0', static_cast<std::size_t>(zeros));
    end += zeros;
  }
  *end++ = ')';
  return end;
}

// With -a, what a tree's line ends with: the arguments after argv[0],
// made printable, behind a space; nothing when there are none.
std::vector<char> arguments;

// A line is put together whole and written at once: its pieces before
// the space that ends them, then the name as the stream shows it (at most
// three bytes a byte: a code page 437 character in UTF-8), the pid and,
// with -a, the arguments.
void print_line(const proc_entry& entry, std::int32_t index, const tree_frame& frame) {
  auto columns = static_cast<std::size_t>(frame.depth > 0 ? frame.depth : 0);
  // Room for every piece's whole room, one more before the first, and the
  // space after the last.
  std::size_t pieces_end = piece_room * (columns + 2) + 1;
  std::size_t name_length = std::strlen(entry.name);
  std::size_t name_room = 3 * name_length + 1;
  arguments.clear();
  if (show_arguments) {
    show_command_line(entry, arguments_from::after_program, arguments);
  }
  std::size_t room = pieces_end + name_room + pid_end_room + 1 + arguments.size();
  if (line.size() < room) {
    line.resize(room * 2);
  }
  const tree_piece* column_0 = columns > 0 ? column_for(root_number) : nullptr;
  std::size_t at = pieces_end - 1;
  line[at] = ' ';
  at = put_before(at, later_sibling(frame.parent, index) ? pieces.tee : pieces.corner);
  if (column_0 != nullptr) {
    at = put_ancestor_columns(at, frame.parent, frame.depth, *column_0);
    at = put_before(at, *column_0);
  }
  char* name = line.data() + pieces_end;
  char* end = name + show_name_in(standard_output, entry.name, name_length, name, name_room);
  end = put_pid_end(end, entry.pid);
  if (!arguments.empty()) {
    *end++ = ' ';
    std::memcpy(end, arguments.data(), arguments.size());
    end += arguments.size();
  }
  *end++ = '\n';
  stream_write(standard_output, line.data() + at,
               static_cast<std::size_t>(end - (line.data() + at)));
}

}  // namespace

bool has_unprinted_child(std::uint32_t id) {
  ensure_indexed();
  return next_unprinted_child(ids.find(id), entry_printed) != none;
}

bool has_later_sibling(std::uint32_t parent, std::int32_t index) {
  ensure_indexed();
  return later_sibling(ids.find(parent), index);
}

std::uint32_t parent_of(std::uint32_t id) {
  ensure_indexed();
  std::int32_t n = ids.find(id);
  std::int32_t parent = n == none ? none : parent_number[static_cast<std::size_t>(n)];
  if (parent == none) {
    fail_unknown_parent(id);
  }
  return ids.id_of(parent);
}

namespace {

void prepare_tree() {
  pieces = make_pieces(output_glyphs());
  decimal_pids = stream_conventions() == text_conventions::native;
  index_table();
}

// The walk of every tree, the text's and the JSON document's: `visit`
// gets each line's entry, its table index and its frame, in drawing order.
template <typename Visit>
void walk_tree_below(std::uint32_t parent, int depth, Visit visit) {
  std::int32_t top = ids.find(parent);
  if (top == none) {
    return;  // no entry has it as its parent
  }
  frames.assign(1, tree_frame{top, depth});
  while (!frames.empty()) {
    tree_frame frame = frames.back();
    std::int32_t index = next_unprinted_child(frame.parent, marked_printed);
    if (index == none) {
      frames.pop_back();
      continue;
    }
    proc_entry& entry = *proc_table.entries[index];
    visit(entry, index, frame);
    entry.printed = 1;
    printed_marks[static_cast<std::size_t>(index)] = 1;
    frames.push_back(tree_frame{pid_numbers[static_cast<std::size_t>(index)], frame.depth + 1});
  }
}

void draw_tree_below(std::uint32_t parent, int depth) {
  walk_tree_below(parent, depth, print_line);
}

// Each root of the run's selection in its order, its tree's lines after it.
template <typename Root, typename Visit>
void walk_process_trees(Root root_found, Visit visit) {
  prepare_tree();
  for (std::uint32_t root : tree_roots(selection)) {
    root_found(root);
    root_number = ids.find(root);
    walk_tree_below(root, 0, visit);
  }
}

}  // namespace

void print_tree(std::uint32_t parent, int depth) {
  prepare_tree();
  draw_tree_below(parent, depth);
}

void print_process_tree() {
  walk_process_trees(
      [](std::uint32_t root) {
        if (stream_conventions() == text_conventions::native) {
          stream_printf(standard_output, "\n\nPID %u\n", root);
        } else {
          stream_printf(standard_output, "\n\nPID %04x\n", root);
        }
      },
      print_line);
}

void visit_process_trees(const tree_visitor& visitor) {
  walk_process_trees(
      [&visitor](std::uint32_t root) { visitor.root(visitor.context, root); },
      [&visitor](const proc_entry& entry, std::int32_t /*index*/, const tree_frame& frame) {
        visitor.line(visitor.context, entry, frame.depth);
      });
}

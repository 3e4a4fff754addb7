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
// Every distinct id gets a number, all at once (id_index.h's
// sorted_ids). The entries whose ppid is X, in table order, are X's child
// list, all lists in one array; a cursor per id skips the printed ones, so
// each list is passed once. An entry printed before the lists are made is
// in none (its tee still counts it), so that during a walk every child at
// or past a cursor is still to print, and the walk takes each at its
// list's cursor: whether an id has a child to come is one comparison.
// parent_of is one step through an array, and the traversal keeps its own
// stack, so no tree is too deep. The walk reads only these arrays and a
// copy of the names in the lists' order, and runs some lines ahead of the
// lines it writes, asking for what they read. An entry that the run's
// selection hides is in no child list, so that it is never printed, nor
// counted as a later sibling or a child to come.
// Where the walk's frames are the ids that parent_of's steps give, as in
// any tree drawn from its top whose pids occur once, a line's columns are
// read from the frames, which the walk touched a moment ago, and no step
// through parent_of is taken.
// The trees of a selection's roots share one indexing of the table.
#include <array>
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

// Every pid and ppid of the table, numbered all at once.
sorted_ids ids;

// An entry as its parent's child list holds it: what the walk reads when
// the entry's turn comes, together, so that a turn looks in one place and
// the next sibling's can be asked for ahead. A line of the text needs
// nothing more, its name copied into line_names, so that the walk leaves
// the entries, which lie anywhere in memory, alone.
struct child_entry {
  proc_entry* entry;
  std::uint64_t name_at;  // in line_names
  // The id number of the entry's pid, whose child list the walk goes on
  // to, or none when that list is empty, as most are: the walk then goes
  // on to no list at all.
  std::int32_t descent;
  // Where that list starts in child_entries, so that its first child can
  // be asked for together with the list, not once the list has arrived.
  std::int32_t first;
  std::uint32_t pid;
  std::uint32_t name_length;
};

// The child list of an id number: up to child_entries[end], in ascending
// order of table index, and where in it
// the first child not known to be printed is. The cursor only moves
// forward, so each list is passed once however often the tree asks
// whether an id has a child not printed. The walk moves it past each
// child it takes, and no other child of the list is printed meanwhile.
struct child_list {
  std::int32_t cursor;  // the list's start until a walk takes a child
  std::int32_t end;
  // The children before it have a later sibling, printed or not, and are
  // drawn with a tee: all but the last, or all where the last was printed
  // before the list was made and is in none.
  std::int32_t tee_end;
  // The last child's table index, printed or not, or none, for
  // has_later_sibling, which asks by table index.
  std::int32_t last_index;
};
std::vector<child_list> child_lists;  // by id number
std::vector<child_entry> child_entries;

// The names of the entries in child_entries, in that order, so that the
// walk reads them much as it reads the lists.
std::vector<char> line_names;

// The names of the table's entries in its order, copied when the ids are
// numbered, which looks at each entry anyway, and where each lies.
struct name_place {
  std::uint64_t at;
  std::uint32_t length;
};
std::vector<char> table_names;
std::vector<name_place> table_name_places;

// Per id number: parent_of's answer as an id number, or none when no
// entry has that pid.
std::vector<std::int32_t> parent_number;

// Per table index i: at 2i the id number of the entry's pid, at 2i + 1
// its ppid's, so that the walk finds both in one place, and the ids as
// they were gathered.
std::vector<std::int32_t> id_numbers;
std::vector<std::uint32_t> table_ids;

std::int32_t pid_number_at(std::size_t index) {
  return id_numbers[2 * index];
}
std::int32_t ppid_number_at(std::size_t index) {
  return id_numbers[2 * index + 1];
}

// Per table index: 1 where the entry was printed before the lists were
// made, copied from the entries when the ids are numbered, which looks at
// each entry anyway.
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
  // The frames below this one are the ids that parent_of steps from
  // `parent` give, one frame a step, from depth 0 (put_framed_columns).
  bool chained;
};

// The calls under way, innermost last.
std::vector<tree_frame> frames;

// How many entries ahead of the one it reads a pass over the table asks
// for: entries lie wherever they were made, and a sorted table reaches
// them in no order memory knows.
constexpr std::size_t entries_ahead = 16;

// An entry spans two cache lines, its names the bytes after it.
void ask_for_entry(const proc_entry* entry) {
  constexpr std::size_t cache_line = 64;
  const char* bytes = reinterpret_cast<const char*>(entry);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + cache_line);
  __builtin_prefetch(bytes + 2 * cache_line);
}

// Room for names of this many bytes on average, so that most tables'
// names are not moved as they grow: a process's name is at most 15 bytes
// unless its program's file name is longer.
constexpr std::size_t usual_name_room = 16;

void number_ids() {
  auto count = static_cast<std::size_t>(proc_table.count);
  table_ids.resize(2 * count);
  id_numbers.resize(2 * count);
  printed_marks.resize(count);
  hidden_marks.resize(count);
  table_names.clear();
  table_names.reserve(count * usual_name_room);
  table_name_places.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + entries_ahead < count) {
      ask_for_entry(proc_table.entries[i + entries_ahead]);
    }
    const proc_entry& entry = *proc_table.entries[i];
    table_ids[2 * i] = entry.pid;
    table_ids[2 * i + 1] = entry.ppid;
    printed_marks[i] = entry.printed != 0 ? 1 : 0;
    hidden_marks[i] = entry.hidden ? 1 : 0;
    std::size_t length = std::strlen(entry.name);
    table_name_places[i] = name_place{table_names.size(), static_cast<std::uint32_t>(length)};
    table_names.insert(table_names.end(), entry.name, entry.name + length);
  }
  ids.number(table_ids, id_numbers);
  root_number = ids.find(root_pid);
}

void index_parents() {
  parent_number.assign(static_cast<std::size_t>(ids.size()), none);
  for (std::size_t i = 0; i < printed_marks.size(); ++i) {
    std::int32_t& parent = parent_number[static_cast<std::size_t>(pid_number_at(i))];
    if (parent == none) {
      parent = ppid_number_at(i);
    }
  }
}

// The lists are reached by id number, in no order memory knows: each pass
// asks for the list it reaches some entries ahead.
void ask_for_list(std::int32_t n) {
  __builtin_prefetch(&child_lists[static_cast<std::size_t>(n)], 1);
}

void index_children() {
  child_lists.assign(static_cast<std::size_t>(ids.size()), child_list{0, 0, 0, none});
  std::size_t count = hidden_marks.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + entries_ahead < count) {
      ask_for_list(ppid_number_at(i + entries_ahead));
    }
    child_lists[static_cast<std::size_t>(ppid_number_at(i))].end +=
        hidden_marks[i] != 0 || printed_marks[i] != 0 ? 0 : 1;
  }
  std::int32_t start = 0;
  for (child_list& list : child_lists) {
    std::int32_t children = list.end;
    list = child_list{start, start, start, none};  // `end` counts the entries placed
    start += children;
  }
  child_entries.resize(static_cast<std::size_t>(start));
  for (std::size_t i = 0; i < count; ++i) {
    if (i + entries_ahead < count) {
      ask_for_list(ppid_number_at(i + entries_ahead));
    }
    if (hidden_marks[i] != 0) {
      continue;
    }
    child_list& list = child_lists[static_cast<std::size_t>(ppid_number_at(i))];
    list.last_index = static_cast<std::int32_t>(i);
    // Every child placed so far has a later sibling: this one.
    list.tee_end = list.end;
    if (printed_marks[i] == 0) {
      const name_place& name = table_name_places[i];
      child_entries[static_cast<std::size_t>(list.end++)] =
          child_entry{.entry = proc_table.entries[i],
                      .name_at = name.at,
                      .descent = pid_number_at(i),
                      .first = none,
                      .pid = table_ids[2 * i],
                      .name_length = name.length};
    }
  }
  line_names.resize(table_names.size());
  std::uint64_t name_end = 0;
  for (std::size_t place = 0; place < child_entries.size(); ++place) {
    if (place + entries_ahead < child_entries.size()) {
      ask_for_list(child_entries[place + entries_ahead].descent);
    }
    child_entry& child = child_entries[place];
    const child_list& list = child_lists[static_cast<std::size_t>(child.descent)];
    bool has_children = list.end > list.cursor;
    child.descent = has_children ? child.descent : none;
    child.first = has_children ? list.cursor : none;
    if (child.name_length != 0) {  // where every name is empty, no copy has data()
      std::memcpy(line_names.data() + name_end, table_names.data() + child.name_at,
                  child.name_length);
    }
    child.name_at = name_end;
    name_end += child.name_length;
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

// The place in child_entries of the first child of id number n not
// printed, or none, by the entries' own marks, which a caller outside a
// walk may have set since the lists were made.
std::int32_t next_unprinted_child(std::int32_t n) {
  if (n == none) {
    return none;
  }
  child_list& list = child_lists[static_cast<std::size_t>(n)];
  while (list.cursor < list.end &&
         child_entries[static_cast<std::size_t>(list.cursor)].entry->printed != 0) {
    ++list.cursor;
  }
  return list.cursor < list.end ? list.cursor : none;
}

// The same during a walk, which prints only the children it takes at
// their cursors.
bool has_child_to_come(std::int32_t n) {
  const child_list& list = child_lists[static_cast<std::size_t>(n)];
  return list.cursor < list.end;
}

bool later_sibling(std::int32_t n, std::int32_t index) {
  return n != none && child_lists[static_cast<std::size_t>(n)].last_index > index;
}

const tree_piece* column_for(std::int32_t n) {
  return n != none && has_child_to_come(n) ? &pieces.bar_column : &pieces.blank_column;
}

// Puts `piece` before the bytes of `text` that start at `at`, and returns
// where they start now.
std::size_t put_before(std::vector<char>& text, std::size_t at, const tree_piece& piece) {
  std::memcpy(text.data() + at - piece_room, piece.room, piece_room);
  return at - piece.length;
}

// Columns 1 to depth - 1, right to left, before `at`: column L hangs from
// the id that depth - L parent_of steps from `parent` give, so one walk up
// finds them all. Returns none, or the id number whose lookup failed.
std::int32_t put_ancestor_columns(std::vector<char>& text, std::size_t& at, std::int32_t parent,
                                  int depth) {
  std::int32_t n = parent;
  for (int level = depth - 1; level >= 1; --level) {
    std::int32_t up = parent_number[static_cast<std::size_t>(n)];
    if (up == none) {
      return n;
    }
    at = put_before(text, at, *column_for(up));
    n = up;
  }
  return none;
}

// What put_ancestor_columns puts for a line of the innermost frame, when
// that frame is chained: column L hangs from frame L's parent.
std::size_t put_framed_columns(std::vector<char>& text, std::size_t at, std::size_t columns) {
  for (std::size_t level = columns; level-- > 1;) {
    at = put_before(text, at, *column_for(frames[level].parent));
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

// How many lines the walk reaches before it writes the first of them: it
// asks for what each line reads when it reaches it, so that it is at hand
// when the line is written.
constexpr std::size_t lines_ahead = 16;

// A line reached: its drawing pieces, put together as the tree stood when
// the walk reached it, end at `pieces_end` of `text`, whose room the line
// goes on to fill; its name, pid and arguments come when it is written. A
// line whose column could not be found holds column 0's text and the id
// whose parent is unknown, the run's last words.
struct reached_line {
  std::vector<char> text;
  std::size_t at;
  std::size_t pieces_end;
  std::int32_t unknown_parent;
  const tree_piece* column_0;
};

// The text's lines: a line is put together whole and written at once,
// its pieces before the space that ends them, then the name as the stream
// shows it (at most three bytes a byte: a code page 437 character in
// UTF-8), the pid and, with -a, the arguments.
struct text_lines {
  std::array<reached_line, lines_ahead> reached;

  void reach(std::size_t slot, bool later_sibling, const tree_frame& frame) {
    reached_line& out = reached[slot];
    auto columns = static_cast<std::size_t>(frame.depth > 0 ? frame.depth : 0);
    // Room for every piece's whole room, one more before the first, and
    // the space after the last.
    out.pieces_end = piece_room * (columns + 2) + 1;
    if (out.text.size() < out.pieces_end) {
      out.text.resize(out.pieces_end * 2);
    }
    out.column_0 = columns > 0 ? column_for(root_number) : nullptr;
    out.unknown_parent = none;
    std::size_t at = out.pieces_end - 1;
    out.text[at] = ' ';
    at = put_before(out.text, at, later_sibling ? pieces.tee : pieces.corner);
    if (out.column_0 != nullptr) {
      if (frame.chained) {
        at = put_framed_columns(out.text, at, columns);
      } else {
        out.unknown_parent = put_ancestor_columns(out.text, at, frame.parent, frame.depth);
      }
      at = put_before(out.text, at, *out.column_0);
    }
    out.at = at;
  }

  // The line's name, and with -a its entry, which holds the arguments.
  static void ask_for(const child_entry& child) {
    __builtin_prefetch(line_names.data() + child.name_at);
    if (show_arguments) {
      ask_for_entry(child.entry);
    }
  }

  void write(std::size_t slot, const child_entry& child, const tree_frame& /*frame*/) {
    reached_line& out = reached[slot];
    if (out.unknown_parent != none) {
      stream_write(standard_output, text_of(*out.column_0), out.column_0->length);
      fail_unknown_parent(ids.id_of(out.unknown_parent));
    }
    std::size_t name_length = child.name_length;
    std::size_t name_room = 3 * name_length + 1;
    arguments.clear();
    if (show_arguments) {
      show_command_line(*child.entry, arguments_from::after_program, arguments);
    }
    std::size_t room = out.pieces_end + name_room + pid_end_room + 1 + arguments.size();
    if (out.text.size() < room) {
      out.text.resize(room * 2);
    }
    char* name = out.text.data() + out.pieces_end;
    char* end = name + show_name_in(standard_output, line_names.data() + child.name_at, name_length,
                                    name, name_room);
    end = put_pid_end(end, child.pid);
    if (!arguments.empty()) {
      *end++ = ' ';
      std::memcpy(end, arguments.data(), arguments.size());
      end += arguments.size();
    }
    *end++ = '\n';
    const char* start = out.text.data() + out.at;
    stream_write(standard_output, start, static_cast<std::size_t>(end - start));
  }
};

}  // namespace

bool has_unprinted_child(std::uint32_t id) {
  ensure_indexed();
  return next_unprinted_child(ids.find(id)) != none;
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

// What the walk reads first when it goes on to a child's children: their
// list, and the first of them, which lie apart.
void ask_for_descent(const child_entry& child) {
  if (child.descent != none) {
    __builtin_prefetch(&child_lists[static_cast<std::size_t>(child.descent)]);
    __builtin_prefetch(&child_entries[static_cast<std::size_t>(child.first)]);
  }
}

// The entries a walk printed, in the order it printed them.
std::vector<proc_entry*> printed_entries;

void mark_printed(const std::vector<proc_entry*>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + entries_ahead < entries.size()) {
      __builtin_prefetch(entries[i + entries_ahead], 1);
    }
    entries[i]->printed = 1;
  }
}

// The walk of every tree, the text's and the JSON document's: `lines`
// reaches each line, with whether it has a later sibling and its frame,
// in drawing order, as the tree stands before the line's entry is marked
// printed, and writes it up to lines_ahead lines later, in the same
// order. The walk reads only the indexes, which lie together, and asks
// for what `lines` reads of a line when it reaches it. The entries are
// marked printed once the walk is over, all together: nothing reads the
// marks meanwhile, and a mark set line by line waits for its entry.
template <typename Lines>
void walk_tree_below(std::uint32_t parent, int depth, Lines& lines) {
  std::int32_t top = ids.find(parent);
  if (top == none) {
    return;  // no entry has it as its parent
  }
  struct waiting {
    child_entry child;
    tree_frame frame;
  };
  std::array<waiting, lines_ahead> waiting_lines{};
  std::size_t reached = 0;
  std::size_t written = 0;
  printed_entries.clear();
  auto write_line = [&](std::size_t number) {
    std::size_t slot = number % lines_ahead;
    const waiting& line = waiting_lines[slot];
    lines.write(slot, line.child, line.frame);
    printed_entries.push_back(line.child.entry);
  };
  frames.assign(1, tree_frame{top, depth, depth == 0});
  while (!frames.empty()) {
    tree_frame frame = frames.back();
    child_list& list = child_lists[static_cast<std::size_t>(frame.parent)];
    if (list.cursor == list.end) {
      frames.pop_back();
      continue;
    }
    auto place = static_cast<std::size_t>(list.cursor);
    const child_entry child = child_entries[place];
    ask_for_descent(child);
    if (place + 1 < child_entries.size()) {
      // The next sibling's turn, which comes after this child's subtree:
      // most processes have no children, so it is mostly the next turn.
      const child_entry& next = child_entries[place + 1];
      Lines::ask_for(next);
      ask_for_descent(next);
    }
    if (reached - written == lines_ahead) {
      write_line(written++);
    }
    std::size_t slot = reached++ % lines_ahead;
    Lines::ask_for(child);  // when it was no sibling's next
    lines.reach(slot, static_cast<std::int32_t>(place) < list.tee_end, frame);
    waiting_lines[slot] = waiting{child, frame};
    ++list.cursor;  // the child is printed from here on
    if (child.descent != none) {
      bool chained =
          frame.chained && parent_number[static_cast<std::size_t>(child.descent)] == frame.parent;
      frames.push_back(tree_frame{child.descent, frame.depth + 1, chained});
    }
  }
  for (; written < reached; ++written) {
    write_line(written);
  }
  mark_printed(printed_entries);
}

// The text's lines, reused from tree to tree.
text_lines drawn_lines;

void draw_tree_below(std::uint32_t parent, int depth) {
  walk_tree_below(parent, depth, drawn_lines);
}

// Each root of the run's selection in its order, its tree's lines after it.
template <typename Root, typename Lines>
void walk_process_trees(Root root_found, Lines& lines) {
  prepare_tree();
  for (std::uint32_t root : tree_roots(selection)) {
    root_found(root);
    root_number = ids.find(root);
    walk_tree_below(root, 0, lines);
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
      drawn_lines);
}

namespace {

// A visitor's lines: nothing to put together when a line is reached.
struct visited_lines {
  const tree_visitor& visitor;

  void reach(std::size_t /*slot*/, bool /*later_sibling*/, const tree_frame& /*frame*/) {}

  // The whole entry, which the visitor is given.
  static void ask_for(const child_entry& child) { ask_for_entry(child.entry); }

  void write(std::size_t /*slot*/, const child_entry& child, const tree_frame& frame) const {
    visitor.line(visitor.context, *child.entry, frame.depth);
  }
};

}  // namespace

void visit_process_trees(const tree_visitor& visitor) {
  visited_lines lines{visitor};
  walk_process_trees([&visitor](std::uint32_t root) { visitor.root(visitor.context, root); },
                     lines);
}

// The listing, laid out from one table of its columns: each column's
// title, its values' alignment and notation, how its width is found and
// the spaces around it give the bracket above the titles, the titles, the
// dashes, the rows and the indent of the -p lines. A column is one row of
// the table; the id columns have a row set for each convention.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "platform/streams.h"
#include "report/arguments_text.h"
#include "report/glyphs.h"
#include "report/name_field.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/proc_table.h"

namespace {

// Sorted by name, the entries come in no order memory knows, and each pass
// over them would wait for every entry: each is asked for some entries
// ahead, at the bytes the pass reads.
constexpr std::size_t entries_ahead = 8;

// The widths read an entry's values and its hidden mark.
void ask_for_widths_of(const proc_entry* entry) {
  const char* bytes = reinterpret_cast<const char*>(entry);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + offsetof(proc_entry, name_width));
  __builtin_prefetch(bytes + offsetof(proc_entry, hidden));
}

// A row and its -p line read the names too, which a Linux entry keeps
// just after it: most names and paths end within this many bytes.
constexpr std::size_t usual_names_bytes = 40;

void ask_for_row_of(const proc_entry* entry) {
  const char* bytes = reinterpret_cast<const char*>(entry);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + offsetof(proc_entry, path));
  __builtin_prefetch(bytes + offsetof(proc_entry, hidden));
  __builtin_prefetch(bytes + sizeof(proc_entry) + usual_names_bytes);
}

// How a value or a title sits in its width.
enum class alignment {
  left,         // spaces after it; a name is always so (fit_to_columns)
  right,        // spaces before it
  zero_filled,  // zeros before it
};

// How a value is written, by printf's conversions.
enum class notation {
  hexadecimal,
  decimal,
  name,  // the entry's name, cut and padded to the width
};

// Which values widen their columns.
enum class widening {
  none,  // the width is the least, and a longer name is cut to it
  // Every entry's value, with a row or without (an entry with id 0 has no
  // row, but a -p line).
  every_entry,
  // Under native conventions a row's value; under OS/2's none, and a wider
  // value widens only its own row, as printf writes it.
  rows_natively,
};

// How a column's width is found: the characters of its widest value, at
// least `least`. The columns of one rule share one width, the widest of
// any of them, so that they widen together.
struct width_rule {
  int least;
  widening widens;
};

// Four digits, as every 16-bit id needs in hexadecimal and the titles
// need; a wider id widens all three id columns, and everything to their
// right moves.
constexpr width_rule id_digits{4, widening::every_entry};
constexpr width_rule name_columns{25, widening::none};
// Three digits; under native conventions the child count and the four
// tallies each widen on their own, so that the rows stay under their titles.
constexpr width_rule child_digits{3, widening::rows_natively};
constexpr width_rule tally_digits{3, widening::rows_natively};

// Which of an entry's values a column shows. A switch rather than a
// function's address, so that a row's values are read in place.
enum class column_value { pid, ppid, mod_no, name_width, children, run, ready, block, other };

std::int64_t value_of(column_value value, const proc_entry& e) {
  switch (value) {
    case column_value::pid:
      return e.pid;
    case column_value::ppid:
      return e.ppid;
    case column_value::mod_no:
      return e.mod_no;
    case column_value::name_width:
      return e.name_width;
    case column_value::children:
      return e.children;
    case column_value::run:
      return e.run_count;
    case column_value::ready:
      return e.ready_count;
    case column_value::block:
      return e.block_count;
    case column_value::other:
      return e.other_count;
  }
  return 0;
}

// A column's dashes cover `lead` spaces, the value's width and `trail`
// spaces; `gap` spaces follow them. Its title sits over its dashes, at
// their start or at their end.
struct listing_column {
  const char* title;
  const width_rule* width;
  const char* bracket;  // the title of the bracket over the column, or nullptr
  // The entry's value; for a name, the columns the name takes.
  column_value value;
  alignment titled;  // left or right
  alignment aligned;
  notation written;
  int lead;
  int trail;
  int gap;
  bool blank_at_zero;  // a 0 leaves the whole column blank
};

// The listing's columns, left to right: the id columns of the conventions
// in force, then the others.
// clang-format off
// Under OS/2's conventions ids are hexadecimal, as OS/2 writes them.
constexpr listing_column os2_id_columns[] = {
  // title  width       bracket  value                     titled           aligned                 written                lead trail gap blank at 0
  {"PID",   &id_digits, nullptr, column_value::pid,        alignment::left,  alignment::zero_filled, notation::hexadecimal, 0,   0,    2,  false},
  {"PPID",  &id_digits, nullptr, column_value::ppid,       alignment::left,  alignment::zero_filled, notation::hexadecimal, 0,   0,    2,  false},
  {"Mod#",  &id_digits, nullptr, column_value::mod_no,     alignment::left,  alignment::zero_filled, notation::hexadecimal, 0,   0,    2,  false},
};
// Under native conventions they are decimal, as kill, ps and /proc read
// them (a leading 0 would make some of them read octal), and each value
// and title is right-aligned, as ps aligns them.
constexpr listing_column native_id_columns[] = {
  {"PID",   &id_digits, nullptr, column_value::pid,        alignment::right, alignment::right,       notation::decimal,     0,   0,    2,  false},
  {"PPID",  &id_digits, nullptr, column_value::ppid,       alignment::right, alignment::right,       notation::decimal,     0,   0,    2,  false},
  {"Mod#",  &id_digits, nullptr, column_value::mod_no,     alignment::right, alignment::right,       notation::decimal,     0,   0,    2,  false},
};
constexpr listing_column later_columns[] = {
  // title          width          bracket    value                     titled           aligned           written            lead trail gap blank at 0
  {"Process Name", &name_columns, nullptr,   column_value::name_width, alignment::left, alignment::left,  notation::name,    0,   0,    2,  false},
  {"Chld",         &child_digits, nullptr,   column_value::children,   alignment::left, alignment::right, notation::decimal, 0,   1,    2,  false},
  {"Run",          &tally_digits, "Threads", column_value::run,        alignment::left, alignment::right, notation::decimal, 1,   1,    1,  true},
  {"Ready",        &tally_digits, "Threads", column_value::ready,      alignment::left, alignment::right, notation::decimal, 1,   1,    1,  true},
  {"Block",        &tally_digits, "Threads", column_value::block,      alignment::left, alignment::right, notation::decimal, 1,   1,    1,  true},
  {"Other",        &tally_digits, "Threads", column_value::other,      alignment::left, alignment::right, notation::decimal, 1,   1,    0,  true},
};
// clang-format on
static_assert(std::size(os2_id_columns) == std::size(native_id_columns));

// Where each column stands in one listing.
constexpr std::size_t most_columns = 16;
struct column_layout {
  const listing_column* columns[most_columns];
  std::size_t count;
  int widths[most_columns];  // of its values
  int starts[most_columns];  // where its dashes start
  // Under OS/2's conventions every row is padded to its last column, as
  // OS/2 writes it; under native ones a row ends with its last value.
  bool pads_line_ends;
  bool native;  // under native conventions, where a name's column is a display column
};
static_assert(std::size(os2_id_columns) + std::size(later_columns) <= most_columns);

int cell_width(std::size_t c, const column_layout& layout) {
  return layout.columns[c]->lead + layout.widths[c] + layout.columns[c]->trail;
}

// The characters a value takes: a name's columns, and for a number what
// printf's %lld, or %llx of the value taken as unsigned, writes, which is
// what std::to_chars writes.
int characters_of(notation written, std::int64_t value) {
  if (written == notation::name) {
    return static_cast<int>(value);
  }
  char digits[24];
  std::to_chars_result result =
      written == notation::hexadecimal
          ? std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(value),
                          16)
          : std::to_chars(digits, digits + sizeof digits, static_cast<long long>(value));
  return static_cast<int>(result.ptr - digits);
}

int wider(int width, int other) {
  return other > width ? other : width;
}

// Each column's widest value among the entries that widen it, in
// characters; an entry a selection hides has no row and widens nothing. They grow with a number's
// distance from 0 (every negative number in hexadecimal taking the most), so the largest and the
// smallest value decide, and each value is only compared. One pass looks at each entry once, for
// all the columns: the entries lie scattered in memory. A column that entries widen, and whether
// only a row's entry does: decided once rather than for each entry.
struct widened_column {
  std::size_t column;
  bool rows_only;
};

void find_widest_values(std::span<const listing_column* const> columns,
                        std::span<const proc_entry* const> entries, bool native, int* widest) {
  widened_column widened_columns[most_columns];
  std::size_t count = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const listing_column& column = *columns[c];
    widening w = column.width->widens;
    if (w == widening::every_entry || (w == widening::rows_natively && native)) {
      widened_columns[count++] = {c, w == widening::rows_natively};
    }
  }
  std::int64_t largest[most_columns] = {};
  std::int64_t smallest[most_columns] = {};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + entries_ahead < entries.size()) {
      ask_for_widths_of(entries[i + entries_ahead]);
    }
    const proc_entry& entry = *entries[i];
    if (entry.hidden) {
      continue;
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::size_t c = widened_columns[k].column;
      if (!widened_columns[k].rows_only || entry.pid != 0) {
        std::int64_t value = value_of(columns[c]->value, entry);
        largest[c] = value > largest[c] ? value : largest[c];
        smallest[c] = value < smallest[c] ? value : smallest[c];
      }
    }
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    widest[c] = wider(characters_of(columns[c]->written, largest[c]),
                      characters_of(columns[c]->written, smallest[c]));
  }
}

void take_columns(column_layout& layout, std::span<const listing_column> columns) {
  for (const listing_column& column : columns) {
    layout.columns[layout.count++] = &column;
  }
}

// The columns as wide as `entries` make them.
column_layout lay_out_columns(std::span<const proc_entry* const> entries) {
  bool native = stream_conventions() == text_conventions::native;
  column_layout layout{};
  take_columns(layout, native ? native_id_columns : os2_id_columns);
  take_columns(layout, later_columns);
  layout.pads_line_ends = !native;
  layout.native = native;
  std::span<const listing_column* const> columns(layout.columns, layout.count);
  int widest[most_columns] = {};
  find_widest_values(columns, entries, native, widest);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const listing_column& column = *columns[c];
    layout.widths[c] = wider(column.width->least, widest[c]);
  }
  // The columns of one rule (one object) take the widest of them.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t other = 0; other < columns.size(); ++other) {
      if (columns[other]->width == columns[c]->width) {
        layout.widths[c] = wider(layout.widths[c], layout.widths[other]);
      }
    }
  }
  int start = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    layout.starts[c] = start;
    start += cell_width(c, layout) + columns[c]->gap;
  }
  return layout;
}

// One line of the listing, put together before it is written. It holds the
// widest row: ids of 10 digits, a name of at most 127 bytes and counts of
// at most 20 characters; a longer text would be cut. A line starts blank,
// and a row keeps every byte from `used` on blank (skip_blanks).
struct listing_line {
  listing_line() { std::memset(text, ' ', sizeof text); }
  char text[512];
  std::size_t used = 0;
};

void put_bytes(listing_line& line, const char* bytes, std::size_t length) {
  std::size_t room = sizeof line.text - line.used;
  std::size_t part = length < room ? length : room;
  std::memcpy(line.text + line.used, bytes, part);
  line.used += part;
}

std::size_t room_for(const listing_line& line, int count) {
  std::size_t room = sizeof line.text - line.used;
  std::size_t part = count <= 0 ? 0 : static_cast<std::size_t>(count);
  return part < room ? part : room;
}

void put_run(listing_line& line, char c, int count) {
  std::size_t part = room_for(line, count);
  std::memset(line.text + line.used, c, part);
  line.used += part;
}

// `count` spaces, on a line whose bytes from `used` on are blank: a row's
// spaces are most of its calls, and each is a step forward.
void skip_blanks(listing_line& line, int count) {
  line.used += room_for(line, count);
}

// After snprintf wrote `written` characters at the line's end: a text cut
// short keeps what snprintf wrote, which is all but its NUL.
void put_formatted(listing_line& line, int written) {
  std::size_t room = sizeof line.text - line.used;
  if (written <= 0 || room == 0) {
    return;
  }
  auto part = static_cast<std::size_t>(written);
  line.used += part < room ? part : room - 1;
}

void write_line(const listing_line& line) {
  stream_write(standard_output, line.text, line.used);
}

// The value in `width` columns, as printf's width and its '-' and '0'
// flags lay out %lld, or %llx of the value taken as unsigned: spaces
// before it, spaces after it, or zeros between its sign and its digits.
// std::to_chars writes the same digits, without printf's cost per call.
// The line is blank from `used` on.
void put_number(listing_line& line, notation written, alignment aligned, int width,
                std::int64_t value) {
  bool hexadecimal = written == notation::hexadecimal;
  bool sign = !hexadecimal && value < 0;
  std::uint64_t magnitude = sign ? 0 - static_cast<std::uint64_t>(value) : value;
  // The digits, then blanks to the buffer's end: copied whole, a buffer of
  // a size known here is a few moves rather than a call, and what it puts
  // after the digits is blank, as the line is.
  char digits[24];
  std::memset(digits, ' ', sizeof digits);
  std::to_chars_result result =
      std::to_chars(digits, digits + sizeof digits, magnitude, hexadecimal ? 16 : 10);
  auto length = static_cast<std::size_t>(result.ptr - digits);
  int padding = width - static_cast<int>(length) - (sign ? 1 : 0);
  if (aligned == alignment::right) {
    skip_blanks(line, padding);
  }
  if (sign) {
    put_bytes(line, "-", 1);
  }
  if (aligned == alignment::zero_filled) {
    put_run(line, '0', padding);
  }
  if (sizeof line.text - line.used >= sizeof digits) {
    std::memcpy(line.text + line.used, digits, sizeof digits);
    line.used += length;
  } else {
    put_bytes(line, digits, length);
  }
  if (aligned == alignment::left) {
    skip_blanks(line, padding);
  }
}

// Under native conventions a name that fits is its bytes and the blanks
// after them, as fit_to_columns lays it out; they go straight onto the
// line, whose bytes from `used` on are blank already.
void put_name(listing_line& line, const proc_entry& entry, int width, bool native) {
  if (native && entry.name_width <= static_cast<std::uint32_t>(width)) {
    std::size_t length = std::strlen(entry.name);
    std::size_t padding = static_cast<std::size_t>(width) - entry.name_width;
    if (length + padding < sizeof(name_field::text)) {
      put_bytes(line, entry.name, length);
      skip_blanks(line, static_cast<int>(padding));
      return;
    }
  }
  name_field name;
  fit_to_columns(entry.name, entry.name_width, width, name);
  put_bytes(line, name.text, std::strlen(name.text));
}

bool under_one_bracket(const listing_column& column, const listing_column& neighbour) {
  return column.bracket != nullptr && neighbour.bracket != nullptr &&
         std::strcmp(column.bracket, neighbour.bracket) == 0;
}

void put_glyph(listing_line& line, const char* glyph, int count) {
  for (int k = 0; k < count; ++k) {
    put_bytes(line, glyph, std::strlen(glyph));
  }
}

// A bracket spans the dashes from the start of column `first` to the end
// of column `last`; the line's length past its title is split evenly on
// both sides of the title, an odd one going to the right.
void put_bracket(listing_line& line, const column_layout& layout, std::size_t first,
                 std::size_t last) {
  const line_glyphs& glyphs = output_glyphs();
  const char* title = layout.columns[first]->bracket;
  int start = layout.starts[first];
  int span = layout.starts[last] + cell_width(last, layout) - start;
  int lines = span - 2 - static_cast<int>(std::strlen(title)) - 2;
  put_run(line, ' ', start - static_cast<int>(line.used));
  put_glyph(line, glyphs.down_and_right, 1);
  put_glyph(line, glyphs.horizontal, lines / 2);
  put_formatted(line,
                std::snprintf(line.text + line.used, sizeof line.text - line.used, " %s ", title));
  put_glyph(line, glyphs.horizontal, lines - lines / 2);
  put_glyph(line, glyphs.down_and_left, 1);
}

// A run of neighbouring columns with one bracket title gets one bracket.
void print_brackets(const column_layout& layout) {
  std::span<const listing_column* const> columns(layout.columns, layout.count);
  listing_line line;
  std::size_t first = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c == 0 || !under_one_bracket(*columns[c - 1], *columns[c])) {
      first = c;
    }
    bool ends_run = c + 1 == columns.size() || !under_one_bracket(*columns[c], *columns[c + 1]);
    if (ends_run && columns[c]->bracket != nullptr) {
      put_bracket(line, layout, first, c);
    }
  }
  put_bytes(line, "\n", 1);
  write_line(line);
}

// A title starts where its dashes do and is padded to the next title, or
// ends where they do; the last title is not padded.
void put_title(listing_line& line, const column_layout& layout, std::size_t c) {
  const listing_column& column = *layout.columns[c];
  bool last = c + 1 == layout.count;
  char* at = line.text + line.used;
  std::size_t room = sizeof line.text - line.used;
  if (column.titled == alignment::right) {
    put_formatted(line, std::snprintf(at, room, "%*s", cell_width(c, layout), column.title));
    put_run(line, ' ', last ? 0 : column.gap);
  } else {
    int padded = last ? 0 : cell_width(c, layout) + column.gap;
    put_formatted(line, std::snprintf(at, room, "%-*s", padded, column.title));
  }
}

void print_titles(const column_layout& layout) {
  listing_line line;
  for (std::size_t c = 0; c < layout.count; ++c) {
    put_title(line, layout, c);
  }
  put_bytes(line, "\n", 1);
  write_line(line);
}

void print_dashes(const column_layout& layout) {
  listing_line line;
  for (std::size_t c = 0; c < layout.count; ++c) {
    put_run(line, '-', cell_width(c, layout));
    put_run(line, ' ', layout.columns[c]->gap);
  }
  put_bytes(line, "\n", 1);
  write_line(line);
}

// A row that does not pad its end stops after its last value. That value
// is a count, never a name (the child count follows the name and is never
// blank), so a name that ends in a blank keeps it. `line` is blank, and
// is left blank.
void print_row(const proc_entry& entry, const column_layout& layout, listing_line& line) {
  std::size_t last_value_end = 0;
  int blanks = 0;  // before the next value: skipped in one step when it comes
  for (std::size_t c = 0; c < layout.count; ++c) {
    const listing_column& column = *layout.columns[c];
    std::int64_t value = value_of(column.value, entry);
    if (column.blank_at_zero && value == 0) {
      blanks += cell_width(c, layout) + column.gap;
      continue;
    }
    skip_blanks(line, blanks + column.lead);
    if (column.written == notation::name) {
      put_name(line, entry, layout.widths[c], layout.native);
    } else {
      put_number(line, column.written, column.aligned, layout.widths[c], value);
    }
    last_value_end = line.used;
    blanks = column.trail + column.gap;
  }
  if (layout.pads_line_ends) {
    skip_blanks(line, blanks);
  } else {
    line.used = last_value_end;
  }
  put_bytes(line, "\n", 1);
  write_line(line);
  std::memset(line.text, ' ', line.used);
  line.used = 0;
}

// A -p line starts under the name.
int path_indent(const column_layout& layout) {
  for (std::size_t c = 0; c < layout.count; ++c) {
    if (layout.columns[c]->written == notation::name) {
      return layout.starts[c];
    }
  }
  return 0;
}

// An empty path, where line ends are not padded, leaves its line empty:
// the indent alone would be nothing but padding. The line is put together
// in `text` and written at once: the indent, the path as the stream shows
// it (at most three bytes a byte: a code page 437 character in UTF-8) and
// the line's end.
void print_path(const proc_entry& entry, int indent, const column_layout& layout,
                std::vector<char>& text) {
  auto blanks = static_cast<std::size_t>(
      layout.pads_line_ends || entry.path[0] != '\0' ? (indent > 0 ? indent : 0) : 0);
  std::size_t length = std::strlen(entry.path);
  std::size_t path_room = 3 * length + 1;
  if (text.size() < blanks + path_room + 1) {
    text.resize(2 * (blanks + path_room + 1));
  }
  std::memset(text.data(), ' ', blanks);
  std::size_t used =
      blanks + show_name_in(standard_output, entry.path, length, text.data() + blanks, path_room);
  text[used++] = '\n';
  stream_write(standard_output, text.data(), used);
}

// The -a line, at the -p line's indent: the command line from argv[0] on.
void print_command_line(const proc_entry& entry, int indent, std::vector<char>& text,
                        std::vector<char>& shown) {
  show_command_line(entry, arguments_from::program, shown);
  text.assign(static_cast<std::size_t>(indent > 0 ? indent : 0), ' ');
  text.insert(text.end(), shown.begin(), shown.end());
  text.push_back('\n');
  stream_write(standard_output, text.data(), text.size());
}

}  // namespace

void print_listing() {
  const proc_entry* const* entries = proc_table.entries;
  column_layout layout = lay_out_columns({entries, static_cast<std::size_t>(proc_table.count)});
  print_brackets(layout);
  print_titles(layout);
  print_dashes(layout);
  int indent = path_indent(layout);
  std::vector<char> path_line;
  std::vector<char> arguments;
  listing_line row;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    if (static_cast<std::size_t>(i) + entries_ahead < static_cast<std::size_t>(proc_table.count)) {
      ask_for_row_of(proc_table.entries[static_cast<std::size_t>(i) + entries_ahead]);
    }
    const proc_entry& entry = *proc_table.entries[i];
    if (entry.hidden) {
      continue;
    }
    if (entry.pid != 0) {
      print_row(entry, layout, row);
    }
    if (show_paths) {
      print_path(entry, indent, layout, path_line);
    }
    if (show_arguments) {
      print_command_line(entry, indent, path_line, arguments);
    }
  }
}

// Each row behind its mark and a space, laid out as the listing of the
// rows' entries alone would be, without its titles and dashes; a -p line
// starts under the name, two columns further.
void print_compared_processes(std::span<const compared_process> rows) {
  std::vector<const proc_entry*> entries;
  entries.reserve(rows.size());
  for (const compared_process& row : rows) {
    entries.push_back(row.entry);
  }
  column_layout layout = lay_out_columns(entries);
  int indent = path_indent(layout) + 2;
  std::vector<char> path_line;
  listing_line line;
  for (const compared_process& row : rows) {
    char mark[2] = {static_cast<char>(row.change), ' '};
    put_bytes(line, mark, sizeof mark);
    print_row(*row.entry, layout, line);
    if (show_paths) {
      print_path(*row.entry, indent, layout, path_line);
    }
  }
}

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/streams.h"
#include "report/glyphs.h"
#include "report/name_field.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/proc_table.h"

namespace {

// The id columns are four hexadecimal digits wide, as every 16-bit id
// needs; a wider id widens all three, and everything to their right moves.
constexpr int narrowest_id_digits = 4;
constexpr int id_columns = 3;
constexpr int name_columns = 25;

// The count columns are three digits wide. Under native conventions the
// child count and the four tallies widen to their widest value, each kind
// on its own, so that the rows stay under their titles; under OS/2's a
// wider value widens only its own row, as printf writes it.
constexpr int narrowest_count_digits = 3;
constexpr int thread_columns = 4;

// Columns before the Threads bracket and before a path, with 4-digit ids
// and 3-digit counts.
constexpr int bracket_indent = 51;
constexpr int path_indent = 18;

// " Threads " and the bracket's two corners.
constexpr int bracket_fixed_part = 11;

// Longer than any column's dashes: 8 id digits, 11 characters of a tally
// ("-2147483648") and 2.
const char dashes[] = "----------------";

struct column_widths {
  int ids;       // hexadecimal digits of each id column
  int children;  // characters of the Chld values
  int tallies;   // characters of each tally's value
};

int hex_digits(std::uint32_t value) {
  int digits = 1;
  while (value >= 0x10) {
    value >>= 4;
    ++digits;
  }
  return digits;
}

// The characters printf gives a value: its digits and any sign.
int decimal_width(std::int64_t value) {
  int width = value < 0 ? 2 : 1;
  for (std::int64_t rest = value < 0 ? -value : value; rest >= 10; rest /= 10) {
    ++width;
  }
  return width;
}

int wider(int width, int other) {
  return other > width ? other : width;
}

column_widths measure_columns() {
  column_widths widths{narrowest_id_digits, narrowest_count_digits, narrowest_count_digits};
  bool counts_widen = stream_conventions() == text_conventions::native;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    for (std::uint32_t id : {entry.pid, entry.ppid, entry.mod_no}) {
      widths.ids = wider(widths.ids, hex_digits(id));
    }
    if (counts_widen && entry.pid != 0) {  // an entry with id 0 has no row
      widths.children = wider(widths.children, decimal_width(entry.children));
      for (std::int32_t tally :
           {entry.run_count, entry.ready_count, entry.block_count, entry.other_count}) {
        widths.tallies = wider(widths.tallies, decimal_width(tally));
      }
    }
  }
  return widths;
}

// How far the extra id digits move everything right of the id columns.
int id_shift(const column_widths& widths) {
  return id_columns * (widths.ids - narrowest_id_digits);
}

void write_glyph(const char* glyph, int count) {
  for (; count > 0; --count) {
    stream_write(standard_output, glyph, std::strlen(glyph));
  }
}

// Over the four thread columns' dashes; the line's extra length is split
// evenly on both sides of the title, an odd one going to the right.
void print_bracket(const column_widths& widths) {
  int indent = bracket_indent + id_shift(widths) + widths.children - narrowest_count_digits;
  int span = thread_columns * (widths.tallies + 2) + thread_columns - 1;
  int lines = span - bracket_fixed_part;
  const line_glyphs& glyphs = output_glyphs();
  stream_printf(standard_output, "%*s", indent, "");
  write_glyph(glyphs.down_and_right, 1);
  write_glyph(glyphs.horizontal, lines / 2);
  stream_write(standard_output, " Threads ", 9);
  write_glyph(glyphs.horizontal, lines - lines / 2);
  write_glyph(glyphs.down_and_left, 1);
  stream_write(standard_output, "\n", 1);
}

void print_header(const column_widths& widths) {
  print_bracket(widths);
  int title = widths.ids + 2;
  int count_title = widths.children + 3;
  int tally_title = widths.tallies + 3;
  stream_printf(standard_output, "%-*s%-*s%-*sProcess Name               %-*s%-*s%-*s%-*sOther\n",
                title, "PID", title, "PPID", title, "Mod#", count_title, "Chld", tally_title, "Run",
                tally_title, "Ready", tally_title, "Block");
  int tally_dashes = widths.tallies + 2;
  stream_printf(
      standard_output, "%.*s  %.*s  %.*s  -------------------------  %.*s  %.*s %.*s %.*s %.*s\n",
      widths.ids, dashes, widths.ids, dashes, widths.ids, dashes, widths.children + 1, dashes,
      tally_dashes, dashes, tally_dashes, dashes, tally_dashes, dashes, tally_dashes, dashes);
}

// A tally that is not 0 is two spaces, the value and one space; one of 0
// is as many spaces.
struct tally_text {
  char text[16];
};

tally_text format_tally(std::int32_t tally, int width) {
  tally_text shown{};
  if (tally != 0) {
    (void)std::snprintf(shown.text, sizeof shown.text, "  %*d ", width, tally);
  } else {
    (void)std::snprintf(shown.text, sizeof shown.text, "%*s", width + 3, "");
  }
  return shown;
}

void print_row(const proc_entry& entry, const column_widths& widths) {
  name_field name;
  fit_to_columns(entry.name, entry.name_width, name_columns, name);
  tally_text run = format_tally(entry.run_count, widths.tallies);
  tally_text ready = format_tally(entry.ready_count, widths.tallies);
  tally_text block = format_tally(entry.block_count, widths.tallies);
  tally_text other = format_tally(entry.other_count, widths.tallies);
  int digits = widths.ids;
  stream_printf(standard_output, "%0*x  %0*x  %0*x  %s  %*u  %s%s%s%s\n", digits, entry.pid, digits,
                entry.ppid, digits, entry.mod_no, name.text, widths.children, entry.children,
                run.text, ready.text, block.text, other.text);
}

void print_path(const proc_entry& entry, int indent) {
  stream_printf(standard_output, "%*s", indent, "");
  stream_name(standard_output, entry.path);
  stream_write(standard_output, "\n", 1);
}

}  // namespace

void print_listing() {
  column_widths widths = measure_columns();
  print_header(widths);
  int indent = path_indent + id_shift(widths);
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    if (entry.pid != 0) {
      print_row(entry, widths);
    }
    if (show_paths) {
      print_path(entry, indent);
    }
  }
}

#include <cstdio>
#include <initializer_list>

#include "driver/options.h"
#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/proc_table.h"

namespace {

// The id columns are four hexadecimal digits wide, as every 16-bit id
// needs; a wider id widens all three, and everything to their right moves.
constexpr int narrowest_id_digits = 4;
constexpr int id_columns = 3;
constexpr int name_columns = 25;

// Columns before the Threads bracket and before a path, with 4-digit ids.
constexpr int bracket_indent = 51;
constexpr int path_indent = 18;

int hex_digits(std::uint32_t value) {
  int digits = 1;
  while (value >= 0x10) {
    value >>= 4;
    ++digits;
  }
  return digits;
}

int id_digits() {
  int widest = narrowest_id_digits;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    for (std::uint32_t id : {entry.pid, entry.ppid, entry.mod_no}) {
      int digits = hex_digits(id);
      widest = digits > widest ? digits : widest;
    }
  }
  return widest;
}

void print_header(int digits) {
  int shift = id_columns * (digits - narrowest_id_digits);
  stream_printf(standard_output,
                "%*s\xDA\xC4\xC4\xC4\xC4\xC4\xC4 Threads \xC4\xC4\xC4\xC4\xC4\xC4\xBF\n",
                bracket_indent + shift, "");
  int title = digits + 2;
  stream_printf(standard_output,
                "%-*s%-*s%-*sProcess Name               Chld  Run   Ready Block Other\n", title,
                "PID", title, "PPID", title, "Mod#");
  const char dashes[] = "--------";  // the widest id: 32 bits
  stream_printf(standard_output,
                "%.*s  %.*s  %.*s  -------------------------  ----  ----- ----- ----- -----\n",
                digits, dashes, digits, dashes, digits, dashes);
}

// A tally that is not 0 is "  %3d ", one of 0 is six spaces.
struct tally_text {
  char text[16];
};

tally_text format_tally(std::int32_t tally) {
  tally_text shown{"      "};
  if (tally != 0) {
    (void)std::snprintf(shown.text, sizeof shown.text, "  %3d ", tally);
  }
  return shown;
}

void print_row(const proc_entry& entry, int digits) {
  name_field name;
  fit_to_columns(entry.name, name_columns, name);
  tally_text run = format_tally(entry.run_count);
  tally_text ready = format_tally(entry.ready_count);
  tally_text block = format_tally(entry.block_count);
  tally_text other = format_tally(entry.other_count);
  stream_printf(standard_output, "%0*x  %0*x  %0*x  %s  %3u  %s%s%s%s\n", digits, entry.pid, digits,
                entry.ppid, digits, entry.mod_no, name.text, entry.children, run.text, ready.text,
                block.text, other.text);
}

}  // namespace

void print_listing() {
  int digits = id_digits();
  print_header(digits);
  int indent = path_indent + id_columns * (digits - narrowest_id_digits);
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    if (entry.pid != 0) {
      print_row(entry, digits);
    }
    if (show_paths) {
      stream_printf(standard_output, "%*s%s\n", indent, "", entry.path);
    }
  }
}

#include <cstdio>

#include "driver/options.h"
#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/proc_table.h"

namespace {

void print_header() {
  stream_printf(standard_output,
                "%51s\xDA\xC4\xC4\xC4\xC4\xC4\xC4 Threads \xC4\xC4\xC4\xC4\xC4\xC4\xBF\n", "");
  stream_printf(standard_output,
                "PID   PPID  Mod#  Process Name               Chld  Run   Ready Block Other\n");
  stream_printf(standard_output,
                "----  ----  ----  -------------------------  ----  ----- ----- ----- -----\n");
}

constexpr int tally_columns = 4;

// A row's format for each combination of zero and non-zero tallies (bit k
// set: tally k is not 0), so that a row is one formatted write. A tally
// that is not 0 is "  %3d ", one of 0 is six spaces.
const char* row_format(unsigned non_zero) {
  static char formats[1 << tally_columns][128];
  char* format = formats[non_zero];
  if (format[0] == '\0') {
    const char* tally[tally_columns];
    for (int k = 0; k < tally_columns; ++k) {
      tally[k] = (non_zero & (1U << k)) != 0 ? "  %3d " : "      ";
    }
    (void)std::snprintf(format, sizeof formats[0], "%s%s%s%s%s\n",
                        "%04x  %04x  %04x  %-25.25s  %3u  ", tally[0], tally[1], tally[2],
                        tally[3]);
  }
  return format;
}

void print_row(const proc_entry& entry) {
  const std::int16_t tallies[tally_columns] = {entry.run_count, entry.ready_count,
                                               entry.block_count, entry.other_count};
  int shown[tally_columns] = {};  // the non-zero tallies, in column order
  unsigned non_zero = 0;
  int count = 0;
  for (int k = 0; k < tally_columns; ++k) {
    if (tallies[k] != 0) {
      non_zero |= 1U << k;
      shown[count++] = tallies[k];
    }
  }
  stream_printf(standard_output, row_format(non_zero), entry.pid, entry.ppid, entry.mod_no,
                entry.name, entry.children, shown[0], shown[1], shown[2], shown[3]);
}

}  // namespace

void print_listing() {
  print_header();
  for (std::int16_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    if (entry.pid != 0) {
      print_row(entry);
    }
    if (show_paths) {
      stream_printf(standard_output, "                  %s\n", entry.path);
    }
  }
}

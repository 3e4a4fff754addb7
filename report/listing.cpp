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

void print_tally(std::int16_t tally) {
  if (tally != 0) {
    stream_printf(standard_output, "  %3d ", tally);
  } else {
    stream_printf(standard_output, "      ");
  }
}

void print_row(const proc_entry& entry) {
  stream_printf(standard_output, "%04x  %04x  %04x  %-25.25s  %3u  ", entry.pid, entry.ppid,
                entry.mod_no, entry.name, entry.children);
  print_tally(entry.run_count);
  print_tally(entry.ready_count);
  print_tally(entry.block_count);
  print_tally(entry.other_count);
  stream_printf(standard_output, "\n");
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

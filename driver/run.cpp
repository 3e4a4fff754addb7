#include "driver/run.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/descriptors.h"
#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/heap.h"
#include "platform/layer.h"
#include "platform/sandbox.h"
#include "platform/streams.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/comparison.h"
#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::uint16_t required_system_major = 20;

// OS/2's banner names its own version, whatever the native version is.
void write_banner() {
  if (stream_conventions() != text_conventions::os2) {
    return;
  }
  stream_printf(standard_error, "ZORVEL2 (v 2.00 of %s) : %s (requires OS/2 2.x)\n", __DATE__,
                listing_description);
  stream_printf(standard_error, "%s\n\n", authors_line);
}

void require_os2_version_2() {
  std::uint16_t version = 0;
  DosGetVersion(&version);
  if ((version >> 8) != required_system_major) {
    fail_system_version();
  }
}

// --- Native conventions: the words read as a Linux utility reads them,
// before anything else is written or read ---

[[noreturn]] void write_native_usage_and_end() {
  stream_printf(standard_output, "%s", layer_usage());
  end_program(0);
}

[[noreturn]] void write_version_and_end() {
  stream_printf(standard_output, "%s %s\n%s\n%s\n", layer_program_name(), native_version,
                listing_description, authors_line);
  end_program(0);
}

[[noreturn]] void refuse_argument(const char* word) {
  std::string message = invalid_argument_message(layer_program_name(), word);
  stream_write(standard_error, message.data(), message.size());
  end_program(failure_status());
}

// Sets the setting that `letter` stands for under either convention;
// false for the usage and for a letter that is no option.
bool set_listing_option(listing_letter letter) {
  switch (letter) {
    case listing_letter::keep_order:
      sort_by_name = false;
      return true;
    case listing_letter::paths:
      show_paths = true;
      return true;
    case listing_letter::tree:
      draw_tree = true;
      return true;
    case listing_letter::help:
    case listing_letter::unknown:
      break;
  }
  return false;
}

void read_native_letter(const command_item& item) {
  listing_letter letter = listing_letter_of(item.letter);
  if (set_listing_option(letter)) {
    return;
  }
  if (letter == listing_letter::help) {
    write_native_usage_and_end();
  }
  refuse_argument(item.word);
}

// Each word in its order: the first that asks for the usage or the
// version, or that is refused, ends the run. The listing takes no
// operand: the layer has taken its own.
void read_native_options(int words, char** argv) {
  if (stream_conventions() != text_conventions::native) {
    return;
  }
  command_line_reader reader{words, argv};
  for (command_item item = next_command_item(reader); item.kind != command_item_kind::end;
       item = next_command_item(reader)) {
    if (item.kind == command_item_kind::letter) {
      read_native_letter(item);
    } else if (is_long_option(item, "--help")) {
      write_native_usage_and_end();
    } else if (is_long_option(item, "--version")) {
      write_version_and_end();
    } else {
      refuse_argument(item.word);
    }
  }
}

// --- OS/2's conventions: after the banner and the version check, each
// word by its second character, an invalid one reported and skipped ---

void write_os2_usage(text_stream stream) {
  stream_printf(stream,
                "Usage is ZORVEL [-n][-p][-t]\n"
                "      where:  -n  means do not sort list by name\n"
                "              -p  means include path names\n"
                "              -t  means draw tree of processes\n\n");
}

// The argument is shown as a name is: to a terminal no byte of it acts as
// a control, and to a pipe or a file it stays as OS/2 wrote it.
void report_invalid_argument(const char* argument) {
  stream_printf(standard_error, "Invalid argument \"");
  stream_name(standard_error, argument);
  stream_printf(standard_error, "\"!\n\n");
}

void read_os2_option(const char* argument) {
  if (argument[0] != '/' && argument[0] != '-') {
    report_invalid_argument(argument);
    return;
  }
  listing_letter letter = listing_letter_of(argument[1]);
  if (set_listing_option(letter)) {
    return;
  }
  if (letter == listing_letter::help) {
    write_os2_usage(standard_error);
    end_program(0);
  }
  report_invalid_argument(argument);
}

void read_options(int words, char** argv) {
  if (stream_conventions() != text_conventions::os2) {
    return;
  }
  for (int i = 1; i < words; ++i) {
    read_os2_option(argv[i]);
  }
}

}  // namespace

// The recorder's scanner goes through the same steps in the same order
// (recorder/recorder_scan.cpp), with a first step of its own. Of two
// snapshots both are read inside the first step, and each has its
// children counted on its own; the earlier one is returned, the later
// one is proc_table. The earlier table lives, as proc_table does, until
// the program ends.
const process_table* take_sandboxed_snapshots() {
  static process_table earlier{nullptr, 0, 0};
  snapshot_reading reading = prepare_snapshot();
  keep_only_descriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, reading.kept_descriptor,
                         reading.second_kept_descriptor});
  restrict_to_reading(reading.opens_files);
  take_snapshot();
  bool compares = reading.snapshots == 2;
  if (compares) {
    earlier = std::exchange(proc_table, process_table{nullptr, 0, 0});
    take_snapshot();
  }
  close_file_system();
  count_children();
  if (!compares) {
    return nullptr;
  }
  std::swap(earlier, proc_table);
  count_children();
  std::swap(earlier, proc_table);
  return &earlier;
}

void take_sandboxed_snapshot() {
  (void)take_sandboxed_snapshots();
}

namespace {

// The rows of what differs, after the layer's note when the two cannot
// share a process; the status is diff's. The tree shows one snapshot, so
// -t draws none here.
int print_comparison(const process_table& earlier) {
  const char* note = layer_comparison_note();
  bool may_share = note[0] == '\0';
  if (!may_share) {
    stream_printf(standard_error, "%s\n", note);
  }
  std::vector<compared_process> rows = compare_snapshots(earlier, proc_table, may_share);
  sort_compared_processes(rows, sort_by_name ? compare_by_name : compare_keep_order);
  print_compared_processes(rows);
  return rows.empty() ? 0 : 1;
}

}  // namespace

int run_zorvel(int argc, char** argv) {
  keep_freed_memory();
  int words = take_layer_arguments(argc, argv);
  set_stream_conventions(layer_text_conventions());
  read_native_options(words, argv);
  write_banner();
  require_os2_version_2();
  read_options(words, argv);
  if (const process_table* earlier = take_sandboxed_snapshots()) {
    return print_comparison(*earlier);
  }
  if (layer_run_report() == run_report::origin) {
    print_recording_origin();
    return 0;
  }
  sort_proc_table(sort_by_name ? compare_by_name : compare_keep_order);
  print_listing();
  if (draw_tree) {
    print_process_tree();
  }
  return 0;
}

#include "driver/run.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/descriptors.h"
#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/layer.h"
#include "platform/sandbox.h"
#include "platform/streams.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"

namespace {

constexpr unsigned version_major = 2;
constexpr unsigned version_minor = 0;
constexpr unsigned version_patch = 0;  // shown only by --version
constexpr std::uint16_t required_system_major = 20;

void write_banner() {
  stream_printf(standard_error,
                "ZORVEL2 (v %u.%02u of %s) : Lists the processes and their threads"
                " (requires OS/2 2.x)\n",
                version_major, version_minor, __DATE__);
  stream_printf(standard_error, "Written by the zorvel developers; free to use and copy.\n\n");
}

void require_os2_version_2() {
  std::uint16_t version = 0;
  DosGetVersion(&version);
  if ((version >> 8) != required_system_major) {
    fail_system_version();
  }
}

void write_usage(text_stream stream) {
  stream_printf(stream,
                "Usage is ZORVEL [-n][-p][-t]\n"
                "      where:  -n  means do not sort list by name\n"
                "              -p  means include path names\n"
                "              -t  means draw tree of processes\n\n");
}

[[noreturn]] void write_usage_and_end() {
  write_usage(standard_error);
  end_program(0);
}

// Under Linux's conventions --help and --version answer as a Linux tool's
// do, before the banner and the version check: the first of the two on
// the line wins, wherever it stands, and nothing else on the line is read.
// Under OS/2's they are invalid arguments like any other.
void answer_long_options(int first, int argc, char** argv) {
  if (stream_conventions() != text_conventions::native) {
    return;
  }
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      write_usage(standard_output);
      end_program(0);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      stream_printf(standard_output, "%s %u.%u.%u\n", layer_program_name(), version_major,
                    version_minor, version_patch);
      end_program(0);
    }
  }
}

void report_invalid_argument(const char* argument) {
  stream_printf(standard_error, "Invalid argument \"%s\"!\n\n", argument);
}

void read_option(const char* argument) {
  if (argument[0] != '/' && argument[0] != '-') {
    report_invalid_argument(argument);
    return;
  }
  switch (argument[1]) {
    case 'n':
    case 'N':
      sort_by_name = false;
      break;
    case 'p':
    case 'P':
      show_paths = true;
      break;
    case 't':
    case 'T':
      draw_tree = true;
      break;
    case '?':
    case 'h':
    case 'H':
      write_usage_and_end();
    default:
      report_invalid_argument(argument);
      break;
  }
}

void read_options(int first, int argc, char** argv) {
  for (int i = first; i < argc; ++i) {
    read_option(argv[i]);
  }
}

}  // namespace

// The recorder's scanner goes through the same steps in the same order
// (recorder/recorder_scan.cpp), with a first step of its own.
void take_sandboxed_snapshot() {
  snapshot_reading reading = prepare_snapshot();
  keep_only_descriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, reading.kept_descriptor});
  restrict_to_reading(reading.opens_files);
  take_snapshot();
  close_file_system();
  count_children();
}

int run_zorvel(int argc, char** argv) {
  int first_option = take_layer_arguments(argc, argv);
  set_stream_conventions(layer_text_conventions());
  answer_long_options(first_option, argc, argv);
  write_banner();
  require_os2_version_2();
  read_options(first_option, argc, argv);
  take_sandboxed_snapshot();
  sort_proc_table(sort_by_name ? compare_by_name : compare_keep_order);
  print_listing();
  if (draw_tree) {
    stream_printf(standard_output, "\n\nPID 0001\n");
    print_tree(1, 0);
  }
  return 0;
}

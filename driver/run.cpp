#include "driver/run.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/descriptors.h"
#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/heap.h"
#include "platform/layer.h"
#include "platform/locale_text.h"
#include "platform/option_table.h"
#include "platform/sandbox.h"
#include "platform/streams.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/comparison.h"
#include "snapshot/ordering.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"
#include "snapshot/selection.h"
#include "snapshot/wanted_details.h"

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

// The program whose options the layer's words are read as.
listing_program layer_listing_program() {
  return std::strcmp(layer_program_name(), "zorvel") == 0 ? listing_program::zorvel
                                                          : listing_program::replay;
}

// Sets the setting that `option` stands for, under either convention;
// false for the usage, the version and an option with words of its own.
bool set_listing_option(const option_entry* option) {
  if (option == nullptr) {
    return false;
  }
  switch (option->effect) {
    case option_effect::keep_order:
      sort_by_name = false;
      return true;
    case option_effect::paths:
      show_paths = true;
      return true;
    case option_effect::tree:
      draw_tree = true;
      return true;
    case option_effect::ancestors:
      selection.ancestors = true;
      return true;
    case option_effect::no_kernel_threads:
      selection.no_kernel_threads = true;
      return true;
    case option_effect::arguments:
      show_arguments = true;
      details_wanted.command_lines = true;
      return true;
    // The document gives each process's user and its names as their bytes,
    // where the listing shows them printable.
    case option_effect::json:
      write_json = true;
      details_wanted.users = true;
      details_wanted.names_as_bytes = true;
      return true;
    case option_effect::help:
    case option_effect::version:
    case option_effect::users:
    case option_effect::about:
    case option_effect::diff:
      break;
  }
  return false;
}

// The users that -u names, looked up only in the stage before the
// sandbox (look_up_names): a number is a uid as it is.
std::vector<std::string> named_users;

// "root,1000" gives "root" and "1000"; an empty name stays, to be refused
// by its lookup.
void add_named_users(const char* list) {
  std::string_view rest = list;
  for (;;) {
    std::size_t comma = rest.find(',');
    named_users.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  details_wanted.users = true;
}

void read_native_letter(command_line_reader& reader, const command_item& item) {
  const option_entry* option = option_of_letter(item.letter, layer_listing_program(), false);
  if (set_listing_option(option)) {
    return;
  }
  if (option != nullptr && option->effect == option_effect::users) {
    const char* users = take_option_word(reader);
    if (users == nullptr) {
      refuse_argument(item.word);
    }
    add_named_users(users);
    return;
  }
  if (option != nullptr && option->effect == option_effect::help) {
    write_native_usage_and_end();
  }
  refuse_argument(item.word);
}

// A pid as Linux has them: decimal, from 1 to the widest pid_max.
constexpr std::uint32_t widest_pid = 4'194'303;

// Zeros may lead it, as they may lead any decimal number: only the digits
// after them are held to the widest pid's seven.
bool parse_pid(const char* word, std::uint32_t& pid) {
  std::size_t length = std::strlen(word);
  if (length == 0 || std::strspn(word, "0123456789") != length) {
    return false;
  }
  const char* digits = word + std::min(std::strspn(word, "0"), length - 1);
  const char* end = word + length;
  if (end - digits > 7) {
    return false;
  }
  std::uint32_t value = 0;
  std::from_chars(digits, end, value);
  pid = value;
  return value >= 1 && value <= widest_pid;
}

void read_pid_operand(const command_item& item) {
  std::uint32_t pid = 0;
  if (!parse_pid(item.word, pid)) {
    refuse_argument(item.word);
  }
  selection.pids.push_back(pid);
}

void read_long_option(const command_item& item) {
  const option_entry* option = option_of_long_word(item.word, layer_listing_program());
  if (set_listing_option(option)) {
    return;
  }
  if (option != nullptr && option->effect == option_effect::help) {
    write_native_usage_and_end();
  }
  if (option != nullptr && option->effect == option_effect::version) {
    write_version_and_end();
  }
  refuse_argument(item.word);
}

// Each word in its order: the first that asks for the usage or the
// version, or that is refused, ends the run. Every operand is a PID: the
// layer has taken its own.
void read_native_options(int words, char** argv) {
  if (stream_conventions() != text_conventions::native) {
    return;
  }
  command_line_reader reader{words, argv};
  for (command_item item = next_command_item(reader); item.kind != command_item_kind::end;
       item = next_command_item(reader)) {
    if (item.kind == command_item_kind::letter) {
      read_native_letter(reader, item);
    } else if (item.kind == command_item_kind::long_option) {
      read_long_option(item);
    } else {
      read_pid_operand(item);
    }
  }
}

// --- The stage before the sandbox's first step, for what must be looked
// up outside /proc: a user's name, through NSS, which may read
// /etc/passwd, a database or a socket that the sandbox would refuse ---

[[noreturn]] void refuse_user(const std::string& name) {
  fail_with_cause(layer_program_name(), "no user \"" + printable_copy(name) + "\"");
}

// A number too wide for a uid is looked up as a name: from_chars leaves
// the value as it was on overflow, which would make it root's.
std::uint32_t uid_of(const std::string& name) {
  std::uint32_t uid = 0;
  const char* end = name.data() + name.size();
  if (!name.empty() && std::strspn(name.c_str(), "0123456789") == name.size()) {
    std::from_chars_result read = std::from_chars(name.data(), end, uid);
    if (read.ec == std::errc{} && read.ptr == end) {
      return uid;
    }
  }
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found == nullptr) {
      refuse_user(name);
    }
    return static_cast<std::uint32_t>(found->pw_uid);
  }
}

void look_up_names() {
  for (const std::string& name : named_users) {
    selection.users.push_back(uid_of(name));
  }
}

// A recording of version 1 holds no users and no command lines: -u and
// -a are refused once its header tells it, with nothing printed. --json
// asks for users too, and leaves them out of a document of such a
// recording.
void require_wanted_details() {
  if (replayed_origin.major_version != 1) {
    return;
  }
  const char* missing = !named_users.empty()           ? "users: -u"
                        : details_wanted.command_lines ? "command lines: -a"
                                                       : nullptr;
  if (missing != nullptr) {
    fail_with_cause(layer_program_name(), std::string("a recording of version 1 holds no ") +
                                              missing + " needs a recording of version 2 or later");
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
  const option_entry* option = option_of_letter(argument[1], layer_listing_program(), true);
  if (set_listing_option(option)) {
    return;
  }
  if (option != nullptr && option->effect == option_effect::help) {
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

// --about and --diff write text of their own, which no document holds.
void refuse_json(const char* word) {
  if (write_json) {
    fail_with_cause(layer_program_name(),
                    std::string(word) + " writes lines of text: it takes no -J or --json");
  }
}

// What a report of the layer's own cannot show is refused before any
// name is looked up or file read: a damaged file then never hides the
// words' fault.
void refuse_what_the_report_cannot_show(run_report report) {
  if (report == run_report::comparison) {
    // The users are only named yet.
    if (selects_or_filters(selection) || !named_users.empty() || show_arguments) {
      fail_with_cause(layer_program_name(),
                      "--diff compares whole recordings: it takes no PID, -u, -s, -k or -a");
    }
    refuse_json("--diff");
  } else if (report == run_report::origin) {
    refuse_json("--about");
  }
}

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

// Marks what the selection leaves out; a PID operand that no process has
// is named, the rest is shown, and the run's status is 1, as ps's is.
int select_processes() {
  if (!selects_or_filters(selection)) {
    return 0;
  }
  int status = 0;
  for (std::uint32_t missing : apply_selection(selection)) {
    stream_printf(standard_error, "%s: no process %u\n", layer_program_name(),
                  static_cast<unsigned>(missing));
    status = 1;
  }
  return status;
}

}  // namespace

int run_zorvel(int argc, char** argv) {
  keep_freed_memory();
  named_users.clear();  // the fuzz targets run the program again and again
  int words = take_layer_arguments(argc, argv);
  set_stream_conventions(layer_text_conventions());
  read_native_options(words, argv);
  write_banner();
  require_os2_version_2();
  read_options(words, argv);
  run_report report = layer_run_report();
  refuse_what_the_report_cannot_show(report);
  look_up_names();
  if (const process_table* earlier = take_sandboxed_snapshots()) {
    return print_comparison(*earlier);
  }
  require_wanted_details();
  if (report == run_report::origin) {
    print_recording_origin();
    return 0;
  }
  int status = select_processes();
  sort_proc_table(sort_by_name ? compare_by_name : compare_keep_order);
  if (write_json) {
    print_json();
    return status;
  }
  print_listing();
  if (draw_tree) {
    print_process_tree();
  }
  return status;
}

// The replay layer: the system's calls answered from a recorded snapshot,
// so that any snapshot can be run through the real program. The file is
// either an OS/2 status buffer or a recording of a Linux machine
// (snapshot/recording.h), named by an argument (FILE; "-" is standard
// input) or by
//   ZORVEL_REPLAY_BUFFER   the file; when it is set, every argument is an option
//   ZORVEL_REPLAY_RESULT   the snapshot call's result (default 0)
//   ZORVEL_REPLAY_VERSION  DosGetVersion's word (default 0x1400)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/command_line.h"
#include "platform/descriptor_io.h"
#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/layer.h"
#include "platform/locale_text.h"
#include "platform/option_table.h"
#include "platform/qprocstatus.h"
#include "platform/streams.h"
#include "snapshot/linux_process.h"
#include "snapshot/origin.h"
#include "snapshot/os2_snapshot.h"
#include "snapshot/recording.h"
#include "snapshot/wanted_details.h"

namespace {

constexpr std::uint16_t default_version = 0x1400;
constexpr std::uint16_t replay_failure = 0xFFFF;

// Reads a 16-bit number written in decimal or as 0x-prefixed hexadecimal.
bool parse_word(const char* text, std::uint16_t& value) {
  int base = 10;
  const char* digits = "0123456789";
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = "0123456789abcdefABCDEF";
    text += 2;
  }
  std::size_t length = std::strlen(text);
  if (length == 0 || std::strspn(text, digits) != length) {
    return false;
  }
  errno = 0;
  unsigned long parsed = std::strtoul(text, nullptr, base);
  if (errno != 0 || parsed > 0xFFFFUL) {
    return false;
  }
  value = static_cast<std::uint16_t>(parsed);
  return true;
}

// The variable's value, `fallback` when it is unset, `invalid` when it does
// not hold a 16-bit number.
std::uint16_t word_from_environment(const char* name, std::uint16_t fallback,
                                    std::uint16_t invalid) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return fallback;
  }
  std::uint16_t value = 0;
  return parse_word(text, value) ? value : invalid;
}

// What the replayed file holds, as its first bytes and its length tell.
enum class file_kind {
  unreadable,     // it could not be opened or read
  neither,        // empty, compressed, or too long for a status buffer without the magic
  recording,      // it starts with the recording's magic
  status_buffer,  // anything else: an OS/2 status buffer
};

// The file to replay, opened and its first bytes read when the layer
// takes its arguments, before anything asks its kind.
struct replayed_file {
  const char* path = nullptr;  // as messages name it
  std::size_t start_size = 0;  // of `start`: fewer than the magic's size only at its end
  std::uint64_t regular_size = 0;
  // Why it cannot be replayed, for a file that could not be read or is of
  // neither kind, or not compared: the file's name and the cause, as the
  // run ends with them.
  std::optional<std::string> failure;
  recording_origin origin;  // what a recording's header says, once it is read
  int fd = -1;
  file_kind kind = file_kind::unreadable;
  bool standard_input = false;
  bool rest_unread = false;  // a regular file's bytes after the magic
  // The recording's magic, or, for bytes that do not start with it, all of
  // a status buffer and one byte more from a pipe: that byte tells a
  // longer one. A regular file's size tells it instead, so its rest is
  // read only with the snapshot, under the sandbox's first step.
  unsigned char start[qs_buffer_size + 1] = {};
};

// The run's file; with --diff, OLD and NEW.
replayed_file replayed_files[2];
replayed_file& replayed = replayed_files[0];
int replayed_count = 1;
int snapshots_taken = 0;
bool comparing() {
  return replayed_count == 2;
}

// What the words asked for: --about, of a Linux recording, is the
// replay's own word.
run_report asked_report = run_report::listing;

// A compressed file is named with the tool that decompresses it: a
// recording piped through gzip, xz or zstd is the likeliest file that is
// none of the two kinds. A real status buffer starts with a pointer whose
// low 16 bits are an offset inside it: gzip's and zstd's magic would put
// it past the end, and xz's at 14,333, odd (docs/recording.md).
struct compressor {
  const char* name;
  const char* decompressor;  // the one that writes to standard output
  std::string_view magic;
};

constexpr compressor compressors[] = {
    {.name = "gzip", .decompressor = "zcat", .magic = {"\x1f\x8b", 2}},
    {.name = "xz", .decompressor = "xzcat", .magic = {"\xfd\x37\x7a\x58\x5a\x00", 6}},
    {.name = "zstd", .decompressor = "zstdcat", .magic = {"\x28\xb5\x2f\xfd", 4}},
};

// The compressor whose magic the file's first bytes are, or none.
const compressor* compressor_of_start(const replayed_file& file) {
  for (const compressor& candidate : compressors) {
    if (file.start_size >= candidate.magic.size() &&
        std::memcmp(file.start, candidate.magic.data(), candidate.magic.size()) == 0) {
      return &candidate;
    }
  }
  return nullptr;
}

// The file, named printable as a process's name is, and why it cannot be
// replayed or compared.
std::string failure_of(const replayed_file& file, const std::string& cause) {
  return printable_copy(file.path) + ": " + cause;
}

// A listing's failure is the trace error, with the file and the cause on
// the line after it; a comparison's is that line alone, as a Linux tool
// tells a failure (its status is set to diff's when --diff is taken).
[[noreturn]] void fail_replay(const std::string& failure) {
  if (comparing()) {
    fail_with_cause("zorvel-replay", failure);
  }
  fail_trace_information(trace_failure{.cause = "zorvel-replay: " + failure});
}

// A pipe's length is known once it is read, so a pipe is read as far as
// a regular file's size tells: one byte past a status buffer.
file_kind kind_of_readable_file(const replayed_file& file) {
  if (file.start_size == 0) {
    return file_kind::neither;
  }
  if (is_recording(file.start, file.start_size)) {
    return file_kind::recording;
  }
  bool too_long =
      file.rest_unread ? file.regular_size > qs_buffer_size : file.start_size > qs_buffer_size;
  if (compressor_of_start(file) != nullptr || too_long) {
    return file_kind::neither;
  }
  return file_kind::status_buffer;
}

// How to replay a compressed file: its decompressor's output piped in. A
// pipe is named by what comes before the decompressor in it.
std::string decompression_cause(const replayed_file& file, const compressor& used) {
  std::string source = file.standard_input
                           ? std::string("... | ") + used.decompressor
                           : std::string(used.decompressor) + " " + printable_copy(file.path);
  return std::string("compressed with ") + used.name + ": decompress it first (" + source +
         " | zorvel-replay -)";
}

// Why a file of neither kind is neither.
std::string neither_kind_cause(const replayed_file& file) {
  if (file.start_size == 0) {
    return "empty: neither a recording nor an OS/2 status buffer";
  }
  if (const compressor* used = compressor_of_start(file)) {
    return decompression_cause(file, *used);
  }
  return "neither a recording (no magic) nor an OS/2 status buffer (more than " +
         std::to_string(qs_buffer_size) + " bytes)";
}

// Whether `path` names the very socket that standard input holds, as
// /dev/stdin, /dev/fd/0 and /proc/self/fd/0 do: a socket cannot be opened
// again (ENXIO), so it is read where it is. A socket bound to a path is
// another file.
bool names_standard_input_socket(const char* path) {
  struct stat named {};
  struct stat input {};
  return stat(path, &named) == 0 && S_ISSOCK(named.st_mode) && fstat(STDIN_FILENO, &input) == 0 &&
         named.st_dev == input.st_dev && named.st_ino == input.st_ino;
}

// Opens the file at `path`, or takes standard input for "-" and for a
// name of the socket it holds.
int open_path(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENXIO) {
    return fd;
  }
  if (names_standard_input_socket(path)) {
    return STDIN_FILENO;
  }
  errno = ENXIO;  // the reason the open gave, whatever the checks set
  return -1;
}

// Reads the magic's size of the file, and of a pipe's bytes that do not
// start with it the rest of its start. The count read, or -1 (errno says
// why).
ssize_t read_start(replayed_file& file) {
  ssize_t got = read_all(file.fd, file.start, recording_magic_size);
  if (got < static_cast<ssize_t>(recording_magic_size) ||
      is_recording(file.start, recording_magic_size)) {
    return got;
  }
  struct stat status {};
  if (fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode)) {
    file.rest_unread = true;
    file.regular_size = static_cast<std::uint64_t>(status.st_size);
    return got;
  }
  auto size = static_cast<std::size_t>(got);
  ssize_t more = read_all(file.fd, file.start + size, sizeof file.start - size);
  return more < 0 ? -1 : got + more;
}

// Opens the file at `path` ("-": standard input), reads as much of it as
// tells its kind, and tells it.
void open_replayed_file(replayed_file& file, const char* path) {
  file.standard_input = std::strcmp(path, "-") == 0;
  file.path = file.standard_input ? "standard input" : path;
  file.fd = file.standard_input ? STDIN_FILENO : open_path(path);
  ssize_t got = file.fd < 0 ? -1 : read_start(file);
  if (got < 0) {
    file.failure = failure_of(file, std::strerror(errno));
    if (file.fd >= 0) {
      (void)close(file.fd);
      file.fd = -1;
    }
    return;
  }
  file.start_size = static_cast<std::size_t>(got);
  file.kind = kind_of_readable_file(file);
  if (file.kind == file_kind::neither) {
    file.failure = failure_of(file, neither_kind_cause(file));
  }
}

// Only recordings that tell when each process started can be compared.
void require_comparable_kind(replayed_file& file) {
  if (!file.failure && file.kind == file_kind::status_buffer) {
    file.failure =
        failure_of(file, "an OS/2 status buffer: --diff compares recordings of Linux machines");
  }
}

void require_start_times(const replayed_file& file) {
  if (file.origin.major_version < 2) {
    fail_replay(failure_of(file, "a recording of version " +
                                     std::to_string(file.origin.major_version) +
                                     ", which holds no start times: --diff compares recordings "
                                     "of version 2 or later"));
  }
}

// A header of version 2 on says when the scan started, how long after
// the boot, and the unit of the records' start times.
void set_start_clock(const recording_origin& origin) {
  if (origin.major_version < 2) {
    return;
  }
  snapshot_start_clock = start_clock{.known = true,
                                     .boot_time = origin.scan_start > origin.since_boot
                                                      ? origin.scan_start - origin.since_boot
                                                      : 0,
                                     .ticks_per_second = origin.ticks_per_second};
}

void take_recorded_snapshot(replayed_file& file) {
  if (!comparing() && word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure) != 0) {
    fail_trace_information();
  }
  bool keeps_command_lines = comparing() || details_wanted.command_lines;
  process_sink add = keeps_command_lines ? add_proc_entry_for : add_listed_proc_entry_for;
  if (std::optional<std::string> fault = read_recording_after_magic(file.fd, add, &file.origin)) {
    fail_replay(failure_of(file, *fault));
  }
  if (comparing()) {
    require_start_times(file);
  } else {
    replayed_origin = file.origin;
    set_start_clock(file.origin);
  }
}

// The usage, its options from the table.
const std::string& replay_usage() {
  static const std::string usage = [] {
    std::string synopsis = options_synopsis(listing_program::replay);
    return "Usage: zorvel-replay " + synopsis + " FILE [PID...]\n" +
           "  or:  zorvel-replay --about FILE\n"
           "  or:  zorvel-replay [-np] --diff OLD NEW\n"
           "  or:  ZORVEL_REPLAY_BUFFER=FILE zorvel-replay " +
           synopsis +
           " [PID...]\n"
           "Lists the processes of a snapshot taken earlier: FILE is an OS/2 status\n"
           "buffer or a recording made by zorvel-snapshot; with -, standard input.\n"
           "With PIDs or users, only those chosen: each PID with its descendants.\n"
           "With --diff, lists what differs between two recordings: each row behind\n"
           "+ (started), - (ended) or ~ (another parent, name, path, command line or\n"
           "thread count); the status is 0 when nothing differs, 1 when something\n"
           "does, 2 on failure. OLD or NEW may be -, not both; -t draws no tree.\n" +
           options_usage(listing_program::replay) +
           "  --                  ends the options: FILE may follow, starting with -\n"
           "-n, -p, -t and -h count in either case; letters may be grouped: -tp is\n"
           "-t -p. A USER is looked up on this machine; a number is a uid as it is.\n"
           "With an OS/2 status buffer the options follow OS/2's rules instead: only\n"
           "their second character counts (/t is -t, -tp is -t), -h shows OS/2's\n"
           "usage, and what is not -n, -p, -t or -h is reported and skipped.\n";
  }();
  return usage;
}

// Where FILE stands: the first operand, the words that options take
// skipped ("-u root now.snap"); 0 when there is none.
int file_word_index(int argc, char** argv) {
  return first_operand_index(argc, argv, listing_program::replay);
}

bool asks_usage_or_version(const command_item& item) {
  const option_entry* option = item.kind == command_item_kind::letter
                                   ? option_of_letter(item.letter, listing_program::replay, false)
                                   : option_of_long_word(item.word, listing_program::replay);
  return option != nullptr &&
         (option->effect == option_effect::help || option->effect == option_effect::version);
}

// Without FILE only the usage and the version answer, and the driver gives
// them; any other word, or none, gets the usage on standard error.
void answer_without_file(int argc, char** argv) {
  command_line_reader reader{argc, argv};
  for (command_item item = next_command_item(reader); item.kind != command_item_kind::end;
       item = next_command_item(reader)) {
    if (asks_usage_or_version(item)) {
      return;
    }
    const option_entry* option = item.kind == command_item_kind::letter
                                     ? option_of_letter(item.letter, listing_program::replay, false)
                                     : nullptr;
    if (option == nullptr) {
      break;
    }
    if (option->words_taken > 0) {
      (void)take_option_word(reader);
    }
  }
  stream_printf(standard_error, "%s", replay_usage().c_str());
  end_program(1);
}

// Takes argv[at] out of the words, keeping the others in their order.
int without_word(int argc, char** argv, int at) {
  for (int i = at; i + 1 < argc; ++i) {
    argv[i] = argv[i + 1];
  }
  argv[argc - 1] = nullptr;
  return argc - 1;
}

// Takes every --about before "--" out of the words, unless the file is an
// OS/2 status buffer, whose options follow OS/2's rules: there it stays a
// word, which those rules report as invalid.
int take_about(int argc, char** argv) {
  if (replayed.kind == file_kind::status_buffer) {
    return argc;
  }
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0;) {
    if (std::strcmp(argv[i], "--about") == 0) {
      asked_report = run_report::origin;
      argc = without_word(argc, argv, i);
    } else {
      ++i;
    }
  }
  return argc;
}

// Where --diff stands among the option words, before any "--"; 0 when it
// is not there.
int diff_word_index(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      return 0;
    }
    if (std::strcmp(argv[i], "--diff") == 0) {
      return i;
    }
  }
  return 0;
}

// --diff and the two words after it, OLD and NEW, whatever they look
// like, are taken out; both files are opened and told. From here on every
// failure ends the run as diff's do.
int take_compared_files(int argc, char** argv, int at) {
  set_failure_status(2);
  replayed_count = 2;
  if (at + 2 >= argc) {
    fail_with_cause("zorvel-replay", "--diff takes two files: OLD and NEW");
  }
  const char* old_path = argv[at + 1];
  const char* new_path = argv[at + 2];
  if (std::strcmp(old_path, "-") == 0 && std::strcmp(new_path, "-") == 0) {
    fail_with_cause("zorvel-replay", "OLD and NEW are both standard input: one must be a file");
  }
  open_replayed_file(replayed_files[0], old_path);
  open_replayed_file(replayed_files[1], new_path);
  for (replayed_file& file : replayed_files) {
    require_comparable_kind(file);
  }
  for (int taken = 0; taken < 3; ++taken) {
    argc = without_word(argc, argv, at);
  }
  return argc;
}

}  // namespace

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = word_from_environment("ZORVEL_REPLAY_VERSION", default_version, 0);
  return 0;
}

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::memset(bytes, 0, size);  // a short file leaves the rest zero
  const replayed_file& file = replayed;
  if (file.fd < 0 || file.start_size > size) {
    return replay_failure;
  }
  std::memcpy(bytes, file.start, file.start_size);
  // Never more than the buffer holds, from a regular file as from a pipe.
  if (file.rest_unread && read_all(file.fd, bytes + file.start_size, size - file.start_size) < 0) {
    return replay_failure;
  }
  return word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure);
}

const char* layer_program_name() {
  return "zorvel-replay";
}

const char* layer_usage() {
  return replay_usage().c_str();
}

// With the variable set, every argument is an option word. Without it,
// FILE is taken out wherever it stands, and every other word is an option
// word, before or after it; a "--" among them stays, for the options'
// own rules.
int take_layer_arguments(int argc, char** argv) {
  if (const char* path = std::getenv("ZORVEL_REPLAY_BUFFER")) {
    open_replayed_file(replayed, path);
    return take_about(argc, argv);
  }
  if (int diff = diff_word_index(argc, argv)) {
    return take_compared_files(argc, argv, diff);
  }
  int file = file_word_index(argc, argv);
  if (file == 0) {
    answer_without_file(argc, argv);
    return argc;
  }
  open_replayed_file(replayed, argv[file]);
  return take_about(without_word(argc, argv, file), argv);
}

run_report layer_run_report() {
  return comparing() ? run_report::comparison : asked_report;
}

// An OS/2 buffer is shown as OS/2 shows it, and its option words are read
// by OS/2's rules. A Linux recording is shown as the live program would
// have shown it, and so is all that the program says while it does not
// know what its file holds: without FILE, or with a file it cannot read
// or that is of neither kind, which is a failure of the replay itself.
// Two files compared are both Linux recordings, or the run fails as a
// Linux tool does.
text_conventions layer_text_conventions() {
  return replayed.kind == file_kind::status_buffer && !comparing() ? text_conventions::os2
                                                                   : text_conventions::native;
}

// The recorded file is open before the sandbox closes the way to any other,
// and the one descriptor kept besides the standard three: given as
// /dev/fd/63 (a process substitution), it was opened again, and 63 goes.
// A file that could not be read, or is of neither kind, ends the run
// here, after the options' messages, whichever way it was named; of two
// files compared, OLD's failure is told first.
snapshot_reading prepare_snapshot() {
  for (int i = 0; i < replayed_count; ++i) {
    if (replayed_files[i].failure) {
      fail_replay(*replayed_files[i].failure);
    }
  }
  if (comparing()) {
    return snapshot_reading{.kept_descriptor = replayed_files[0].fd,
                            .opens_files = false,
                            .snapshots = 2,
                            .second_kept_descriptor = replayed_files[1].fd};
  }
  // --about shows when the recording was taken in the local time zone,
  // whose file the first step would no longer let it open.
  if (asked_report == run_report::origin) {
    tzset();
  }
  return snapshot_reading{.kept_descriptor = replayed.fd, .opens_files = false};
}

void take_snapshot() {
  replayed_file& file = replayed_files[snapshots_taken < replayed_count ? snapshots_taken : 0];
  ++snapshots_taken;
  if (file.kind == file_kind::recording) {
    take_recorded_snapshot(file);
  } else {
    take_os2_snapshot();
  }
}

// A process lives on one boot and in one pid namespace: recordings of
// different ones share none, whatever their pids and start times.
const char* layer_comparison_note() {
  static std::string note;
  const recording_origin& old_origin = replayed_files[0].origin;
  const recording_origin& new_origin = replayed_files[1].origin;
  const char* differ = nullptr;
  if (old_origin.boot_id != new_origin.boot_id) {
    differ = "boots";
  } else if (old_origin.pid_namespace != new_origin.pid_namespace) {
    differ = "pid namespaces";
  }
  if (!comparing() || differ == nullptr) {
    return "";
  }
  note = "zorvel-replay: " + printable_copy(replayed_files[0].path) + " and " +
         printable_copy(replayed_files[1].path) + " are of different " + differ +
         ": no process is in both";
  return note.c_str();
}

// The replay layer: the system's calls answered from a recorded snapshot,
// so that any snapshot can be run through the real program. The file is
// either an OS/2 status buffer or a recording of a Linux machine
// (snapshot/recording.h), named by the first argument or by
//   ZORVEL_REPLAY_BUFFER   the file; when it is set, every argument is an option
//   ZORVEL_REPLAY_RESULT   the snapshot call's result (default 0)
//   ZORVEL_REPLAY_VERSION  DosGetVersion's word (default 0x1400)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/descriptor_io.h"
#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/layer.h"
#include "platform/locale_text.h"
#include "platform/streams.h"
#include "snapshot/os2_snapshot.h"
#include "snapshot/proc_process.h"
#include "snapshot/recording.h"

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

// The file to replay, opened and its first bytes read when the layer
// takes its arguments, before anything asks its kind.
struct replayed_file {
  const char* path = nullptr;
  bool named_by_variable = false;  // rather than by the first argument
  int fd = -1;
  // Why a file named on the command line could not be opened or read, as
  // the run ends with it.
  std::optional<trace_failure> failure;
  unsigned char start[recording_magic_size] = {};
  std::size_t start_size = 0;  // fewer than the magic's size only at its end
};

replayed_file replayed;  // the run's one file

// A FILE named on the command line that cannot be read is named in the
// message, printable as a process's name is, with the system's reason;
// the variable's form keeps its single message.
void note_unreadable_file(int error) {
  if (!replayed.named_by_variable) {
    replayed.failure =
        trace_failure{.unreadable_input = "zorvel-replay: " + printable_copy(replayed.path) + ": " +
                                          std::strerror(error),
                      .cause = ""};
  }
}

// Opens the file at `path` and reads as much of it as tells a recording
// apart.
void open_replayed_file(const char* path) {
  replayed.path = path;
  replayed.fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t got = replayed.fd < 0 ? -1 : read_all(replayed.fd, replayed.start, sizeof replayed.start);
  if (got < 0) {
    note_unreadable_file(errno);
    if (replayed.fd >= 0) {
      (void)close(replayed.fd);
      replayed.fd = -1;
    }
    return;
  }
  replayed.start_size = static_cast<std::size_t>(got);
}

bool holds_recording() {
  return is_recording(replayed.start, replayed.start_size);
}

void take_recorded_snapshot() {
  if (word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure) != 0 ||
      !read_recording_after_magic(replayed.fd, add_proc_entry_for)) {
    fail_trace_information();
  }
}

void write_replay_usage(text_stream stream) {
  stream_printf(stream,
                "Usage: zorvel-replay FILE [-n][-p][-t]\n"
                "  or:  ZORVEL_REPLAY_BUFFER=FILE zorvel-replay [-n][-p][-t]\n"
                "Lists the processes of a snapshot taken earlier: FILE is an OS/2 status\n"
                "buffer or a recording made by zorvel-snapshot.\n"
                "  -n  do not sort the list by name\n"
                "  -p  include path names\n"
                "  -t  draw the tree of processes\n");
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
  // Never more than the buffer holds, from a pipe as from a file.
  if (file.start_size == sizeof file.start &&
      read_all(file.fd, bytes + file.start_size, size - file.start_size) < 0) {
    return replay_failure;
  }
  return word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure);
}

const char* layer_program_name() {
  return "zorvel-replay";
}

// With the variable set, every argument is an option. Without it, the
// first names the file, whatever it starts with, unless it asks for help
// or the version; the driver answers --version.
int take_layer_arguments(int argc, char** argv) {
  if (const char* path = std::getenv("ZORVEL_REPLAY_BUFFER")) {
    replayed.named_by_variable = true;
    open_replayed_file(path);
    return 1;
  }
  if (argc < 2) {
    write_replay_usage(standard_error);
    end_program(1);
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    write_replay_usage(standard_output);
    end_program(0);
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    return 1;
  }
  open_replayed_file(argv[1]);
  return 2;
}

// An OS/2 buffer is shown as OS/2 shows it, and so is the variable's file
// when it cannot be read; a Linux recording as the live program would have
// shown it, and so is all that the program says about its own command
// line: its usage, its version, a FILE it cannot read.
text_conventions layer_text_conventions() {
  if (holds_recording()) {
    return text_conventions::native;
  }
  return replayed.fd >= 0 || replayed.named_by_variable ? text_conventions::os2
                                                        : text_conventions::native;
}

// The recorded file is open before the sandbox closes the way to any other,
// and the one descriptor kept besides the standard three: given as
// /dev/fd/63 (a process substitution), it was opened again, and 63 goes.
// A file of the command line that could not be read ends the run here,
// after the options' messages.
snapshot_reading prepare_snapshot() {
  if (replayed.failure) {
    fail_trace_information(*replayed.failure);
  }
  return snapshot_reading{.kept_descriptor = replayed.fd, .opens_files = false};
}

void take_snapshot() {
  if (holds_recording()) {
    take_recorded_snapshot();
  } else {
    take_os2_snapshot();
  }
}

// zorvel-snapshot FILE: records this machine's processes into FILE, so
// that the moment can be replayed with zorvel-replay; with "-", to
// standard output.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/streams.h"
#include "recorder/recorder.h"

namespace {

const char usage_text[] =
    "Usage: zorvel-snapshot FILE\n"
    "       zorvel-snapshot -\n"
    "Records this machine's processes into FILE, which is replaced whole or left\n"
    "as it was, or with - to standard output, for zorvel-replay to show again.\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n"
    "  --          ends the options: FILE may follow, starting with -\n";

// The answers to --help and --version, on standard output; 0 once the
// text reached it. A standard output that takes no text ends the run
// with status 1 and no message.
int answer(const std::string& text) {
  (void)std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

std::string version_text() {
  return std::string(recorder_name) + " " + native_version +
         "\nRecords the processes and their threads\n" + authors_line + "\n";
}

[[noreturn]] void refuse_argument(const char* word) {
  std::string message = invalid_argument_message(recorder_name, word);
  stream_write(standard_error, message.data(), message.size());
  end_program(1);
}

[[noreturn]] void refuse_missing_file() {
  stream_write(standard_error, usage_text, sizeof usage_text - 1);
  end_program(1);
}

// A recording holds names as their raw bytes, which a terminal would
// act on.
int record_to_standard_output() {
  if (isatty(STDOUT_FILENO) == 1) {
    fail_with_cause(recorder_name, "standard output is a terminal; no recording is written to it");
  }
  return scan_into(STDOUT_FILENO, "standard output");
}

// The words in their order, as a Linux utility reads them: the first that
// asks for the usage or the version, or that is refused (a second FILE
// among them), ends the run; without FILE the usage goes to standard
// error.
int record_snapshot(int argc, char** argv) {
  const char* file = nullptr;
  command_line_reader reader{argc, argv};
  for (command_item item = next_command_item(reader); item.kind != command_item_kind::end;
       item = next_command_item(reader)) {
    if ((item.kind == command_item_kind::letter && item.letter == 'h') ||
        is_long_option(item, "--help")) {
      return answer(usage_text);
    }
    if (is_long_option(item, "--version")) {
      return answer(version_text());
    }
    // No file has an empty name.
    if (item.kind != command_item_kind::operand || file != nullptr || item.word[0] == '\0') {
      refuse_argument(item.word);
    }
    file = item.word;
  }
  if (file == nullptr) {
    refuse_missing_file();
  }
  if (std::strcmp(file, "-") == 0) {
    return record_to_standard_output();
  }
  return record_into_file(file);
}

}  // namespace

// Not run_program_to_end: its handler for memory that runs out would end
// the forked scanner through std::exit, which flushes what the scanner
// inherited. Memory that runs out ends the recorder as the C++ library
// ends a program.
int main(int argc, char** argv) {
  end_program(record_snapshot(argc, argv));
}

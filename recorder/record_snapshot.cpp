// zorvel-snapshot FILE: records this machine's processes into FILE, so
// that the moment can be replayed with zorvel-replay; with "-", to
// standard output.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/command_line.h"
#include "recorder/recorder.h"

namespace {

void print_usage(std::FILE* stream) {
  (void)std::fputs(
      "Usage: zorvel-snapshot FILE\n"
      "       zorvel-snapshot -\n"
      "Records this machine's processes into FILE, which is replaced whole or left\n"
      "as it was, or with - to standard output, for zorvel-replay to show again.\n"
      "  -h, --help  show this text\n"
      "  --version   show the version\n"
      "  --          ends the options: FILE may follow, starting with -\n",
      stream);
}

// 0 once the text reached standard output.
int print_on_standard_output(void (*print)(std::FILE*)) {
  print(stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

void print_version(std::FILE* stream) {
  (void)std::fprintf(stream, "zorvel-snapshot %s\nRecords the processes and their threads\n%s\n",
                     native_version, authors_line);
}

int refuse_argument(const char* word) {
  (void)std::fputs(invalid_argument_message("zorvel-snapshot", word).c_str(), stderr);
  return 1;
}

// A recording holds names as their raw bytes, which a terminal would
// act on.
int record_to_standard_output() {
  if (isatty(STDOUT_FILENO) == 1) {
    (void)std::fputs(
        "zorvel-snapshot: standard output is a terminal; no recording is written to it\n", stderr);
    return 1;
  }
  return scan_into(STDOUT_FILENO, "standard output");
}

}  // namespace

// The words in their order, as a Linux utility reads them: the first that
// asks for the usage or the version, or that is refused (a second FILE
// among them), ends the run; without FILE the usage goes to standard
// error.
int main(int argc, char** argv) {
  const char* file = nullptr;
  command_line_reader reader{argc, argv};
  for (command_item item = next_command_item(reader); item.kind != command_item_kind::end;
       item = next_command_item(reader)) {
    if ((item.kind == command_item_kind::letter && item.letter == 'h') ||
        is_long_option(item, "--help")) {
      return print_on_standard_output(print_usage);
    }
    if (is_long_option(item, "--version")) {
      return print_on_standard_output(print_version);
    }
    // No file has an empty name.
    if (item.kind != command_item_kind::operand || file != nullptr || item.word[0] == '\0') {
      return refuse_argument(item.word);
    }
    file = item.word;
  }
  if (file == nullptr) {
    print_usage(stderr);
    return 1;
  }
  if (std::strcmp(file, "-") == 0) {
    return record_to_standard_output();
  }
  return record_into_file(file);
}

// zorvel-snapshot FILE: records this machine's processes into FILE, so
// that the moment can be replayed with zorvel-replay; with "-", to
// standard output.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "recorder/recorder.h"

namespace {

void print_usage(std::FILE* stream) {
  (void)std::fputs(
      "Usage: zorvel-snapshot FILE\n"
      "       zorvel-snapshot -\n"
      "Records this machine's processes into FILE, which is replaced whole or left\n"
      "as it was, or with - to standard output, for zorvel-replay to show again.\n"
      "  --help     show this text\n"
      "  --version  show the version\n",
      stream);
}

// 0 once the text reached standard output.
int print_on_standard_output(void (*print)(std::FILE*)) {
  print(stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

void print_version(std::FILE* stream) {
  (void)std::fputs("zorvel-snapshot " ZORVEL_VERSION "\n", stream);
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

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string_view argument = argv[1];
    if (argument == "--help") {
      return print_on_standard_output(print_usage);
    }
    if (argument == "--version") {
      return print_on_standard_output(print_version);
    }
    if (argument == "-h" || argument == "-?") {
      print_usage(stderr);
      return 0;
    }
    if (argument == "-") {
      return record_to_standard_output();
    }
    if (!argument.empty() && argument[0] != '-') {
      return record_into_file(argv[1]);
    }
  }
  print_usage(stderr);
  return 1;
}

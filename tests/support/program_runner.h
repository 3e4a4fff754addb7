// Runs a program as a separate process and captures its two streams and its
// exit status byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "snapshot_builder.h"

namespace test_support {

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

using environment = std::vector<std::pair<std::string, std::string>>;

// PATH alone, and no leak check. LeakSanitizer cannot work under ptrace
// (strace, the refusing kernel), so the sanitizer build checks no leaks
// of a program run there; other builds ignore the variable.
inline const environment path_without_leak_check = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                    {"ASAN_OPTIONS", "detect_leaks=0"}};

struct run_options {
  std::vector<std::string> args = {};
  environment env = {};          // the program's whole environment
  std::string stdout_path = {};  // write standard output here instead of capturing it
  int stdout_fd = -1;            // or to this descriptor
  bool close_stdout = false;     // or start with standard output closed
  int stderr_fd = -1;            // standard error to this descriptor, not captured
  bool ignore_sigpipe = false;   // start with SIGPIPE ignored
  int stdin_fd = -1;             // standard input from this descriptor, not /dev/null
  std::string working_dir = {};  // start in this folder, not the test's own
};

run_result run_program(const std::string& program, const run_options& options);

// Whether run_program runs each program under a wrapper (valgrind), as
// ZORVEL_TEST_WRAPPER asks.
bool wrapped();

// A fresh folder, /tmp/zorvel-KIND-XXXXXX, removed with all it holds when
// the object goes. Under /tmp whatever TMPDIR says, so that its absolute
// paths start with "/t" (the replay's command line cares).
class temp_folder {
 public:
  explicit temp_folder(const std::string& kind);
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  ~temp_folder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file in a fresh temporary folder that is removed with the object.
class temp_file {
 public:
  explicit temp_file(const std::vector<std::uint8_t>& bytes);
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file();
  const std::string& path() const { return path_; }

 private:
  temp_folder dir_;
  std::string path_;
};

// A raw pseudo-terminal: a program writes to `slave` as to a terminal that
// adds no CR of its own, and every byte it wrote is read from `master`.
struct raw_terminal {
  int slave;
  int master;
};
raw_terminal open_raw_terminal();

// Runs the replay program on `bytes` with `args` and extra variables.
run_result run_replay(const std::vector<std::uint8_t>& bytes, std::vector<std::string> args,
                      environment extra = {});

std::string read_file(const std::string& path);

// Writes `bytes` to `path`; throws when it cannot.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A file of expected output from tests/expected.
std::string expected(const std::string& name);

// The banner with its build date replaced by DATE, after checking the date's
// form; everything else unchanged.
std::string without_build_date(const std::string& err);

}  // namespace test_support

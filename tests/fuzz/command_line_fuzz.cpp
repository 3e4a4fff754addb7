// Fuzzes the command line: the input, split at NUL bytes, is the argument
// vector after the program's name, run on a small fixed snapshot under
// OS/2's conventions and again under native ones.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_platform.h"
#include "platform/command_line.h"
#include "snapshot_builder.h"

namespace {

const std::vector<std::uint8_t>& fixed_snapshot() {
  static const std::vector<std::uint8_t> bytes =
      test_support::snapshot{{{1, 0, 1, {test_support::running()}}, {5, 1, 2}, {6, 5, 2}},
                             {{1, "C:\\OS2\\INIT.EXE"}, {2, "C:\\OS2\\CMD.EXE"}}}
          .build()
          .bytes;
  return bytes;
}

// OS/2's rules report and skip what they do not take: no command line
// makes this snapshot fail.
void check_os2_run(int status) {
  if (status != 0) {
    std::abort();
  }
}

// The snapshot's pids.
bool in_snapshot(const std::string& digits) {
  return digits == "1" || digits == "5" || digits == "6";
}

// A word's digits without the zeros before them, as a PID operand is
// read; empty for a word that is not all digits.
std::string pid_digits(const std::string& word) {
  if (word.empty() ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  std::size_t first = word.find_first_not_of('0');
  return first == std::string::npos ? "0" : word.substr(first);
}

// Whether every line of standard error names a PID operand of the words
// that the snapshot lacks, as the rest is listed with status 1.
bool names_only_missing_pids(const std::string& errors, const std::vector<std::string>& words) {
  const std::string prefix = "zorvel: no process ";
  std::size_t at = 0;
  while (at < errors.size()) {
    std::size_t end = errors.find('\n', at);
    if (end == std::string::npos || errors.compare(at, prefix.size(), prefix) != 0) {
      return false;
    }
    std::string pid = errors.substr(at + prefix.size(), end - at - prefix.size());
    if (in_snapshot(pid) || std::none_of(words.begin() + 1, words.end(), [&](const std::string& w) {
          return pid_digits(w) == pid;
        })) {
      return false;
    }
    at = end + 1;
  }
  return !errors.empty();
}

// -u's users are looked up before the snapshot: one that no system has
// ends the run with its name, before anything is listed.
bool refuses_a_user(const std::string& errors) {
  const std::string prefix = "zorvel: no user \"";
  return errors.size() >= prefix.size() + 2 && errors.starts_with(prefix) &&
         errors.ends_with("\"\n") && errors.find('\n') == errors.size() - 1;
}

// Linux's rules take the words or refuse one of them: a run that ends
// well says nothing on standard error, and one that does not writes
// nothing but the refusal of one of its words or of a user, or lists what
// it has and names the PID operands it lacks.
void check_native_run(int status, const std::vector<std::string>& words) {
  if (status == 0) {
    if (!fuzz_errors().empty()) {
      std::abort();
    }
    return;
  }
  if (status == 1 && (names_only_missing_pids(fuzz_errors(), words) ||
                      (fuzz_output().empty() && refuses_a_user(fuzz_errors())))) {
    return;
  }
  bool refused_a_word = std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
    return fuzz_errors() == invalid_argument_message("zorvel", w.c_str());
  });
  if (status != 1 || !fuzz_output().empty() || !refused_a_word) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t most_arguments = 64;
  set_fuzz_snapshot(fixed_snapshot().data(), fixed_snapshot().size());
  std::vector<std::string> words = {"zorvel"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < most_arguments; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty() && words.size() < most_arguments) {
    words.push_back(word);
  }
  std::vector<char*> argv;
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  // The layer may reorder argv; each run gets the words afresh.
  std::vector<char*> again = argv;
  set_fuzz_conventions(text_conventions::os2);
  check_os2_run(run_program_once(static_cast<int>(words.size()), argv.data()));
  set_fuzz_conventions(text_conventions::native);
  check_native_run(run_program_once(static_cast<int>(words.size()), again.data()), words);
  return 0;
}

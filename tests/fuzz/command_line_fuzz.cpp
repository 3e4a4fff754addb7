// Fuzzes the command line: the input, split at NUL bytes, is the argument
// vector after the program's name, run on a small fixed snapshot.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_platform.h"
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
  int status = run_program_once(static_cast<int>(words.size()), argv.data());
  if (status != 0) {
    std::abort();  // no command line makes this snapshot fail
  }
  return 0;
}

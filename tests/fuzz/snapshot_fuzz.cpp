// Fuzzes the snapshot: the first byte picks the options (bits 0 to 2: -n,
// -p, -t), the rest is the buffer. The whole program runs on it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  set_fuzz_snapshot(data + 1, size - 1);
  std::string name = "zorvel";
  std::string options[] = {"-n", "-p", "-t"};
  char* argv[5] = {name.data()};
  int argc = 1;
  for (int bit = 0; bit < 3; ++bit) {
    if ((data[0] & (1U << bit)) != 0) {
      argv[argc++] = options[bit].data();
    }
  }
  int status = run_program_once(argc, argv);
  // A run either completes, or ends with status 1 and one message: on
  // standard error with nothing on standard output, or, from the tree, at
  // the end of standard output.
  const std::string parent_message = "\r\nError: Unknown parent for PID ";
  bool message_on_error = fuzz_errors().find("Error: ") != std::string::npos;
  bool message_from_tree =
      fuzz_output().rfind(parent_message) != std::string::npos &&
      fuzz_output().size() == fuzz_output().rfind(parent_message) + parent_message.size() + 6;
  bool ended_well = status == 0 ? !message_on_error && !message_from_tree
                                : status == 1 && (message_from_tree ||
                                                  (message_on_error && fuzz_output().empty()));
  if (!ended_well) {
    std::abort();
  }
  return 0;
}

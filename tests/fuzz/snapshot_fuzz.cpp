// Fuzzes the snapshot: the first byte picks the options (bits 0 to 2: -n,
// -p, -t), the rest is the buffer. The whole program runs on it.
//
// A run is judged by what the program did, never by its output, where a
// name can put any bytes, a whole fake message included. A message is a
// text of the program's own whose format starts "Error: ", "Fatal Error: "
// or "\nError: ". A run that ends with status 0 wrote no message; one that
// ends with status 1 wrote exactly one, as its last write, and that is
// either on standard error after nothing at all on standard output, or
// the tree's unknown-parent message on standard output. Anything else,
// any other status included, is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "fuzz_platform.h"
#include "platform/streams.h"

namespace {

const char unknown_parent_format[] = "\nError: Unknown parent for PID %04x\n";

bool is_message(const fuzz_write& write) {
  if (write.own_format == nullptr) {
    return false;
  }
  for (const char* start : {"Error: ", "Fatal Error: ", "\nError: "}) {
    if (std::strncmp(write.own_format, start, std::strlen(start)) == 0) {
      return true;
    }
  }
  return false;
}

bool ended_as_it_should(int status) {
  const std::vector<fuzz_write>& writes = fuzz_writes();
  std::size_t messages = 0;
  bool any_output = false;
  for (const fuzz_write& write : writes) {
    messages += is_message(write) ? 1 : 0;
    any_output = any_output || write.stream == standard_output;
  }
  if (status == 0) {
    return messages == 0;
  }
  if (status != 1 || messages != 1 || !is_message(writes.back())) {
    return false;
  }
  const fuzz_write& message = writes.back();
  if (message.stream == standard_error) {
    return !any_output;
  }
  return std::strcmp(message.own_format, unknown_parent_format) == 0;
}

}  // namespace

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
  if (!ended_as_it_should(run_program_once(argc, argv))) {
    std::abort();
  }
  return 0;
}

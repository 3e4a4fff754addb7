// Fuzzes the reader of zorvel-snapshot's recordings: arbitrary bytes go
// through it into the process table, which must then hold only what a
// recording read whole can hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_platform.h"
#include "snapshot/proc_table.h"
#include "snapshot/recording.h"
#include "table_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool whole = false;
  try {
    std::optional<std::string> fault = read_recording(data, size, add_proc_entry_for);
    whole = !fault;
    if (fault && (fault->empty() || fault->find('\n') != std::string::npos)) {
      std::abort();  // a refusal is one line that names its cause
    }
  } catch (const program_ended&) {
    std::abort();  // the reader itself never ends the run
  }
  if (whole && proc_table.count == 0) {
    std::abort();  // a whole recording holds at least its recorder
  }
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    if (std::strchr(entry.name, '\n') != nullptr || std::strchr(entry.path, '\x1b') != nullptr) {
      std::abort();  // control bytes never reach the table
    }
  }
  reset_proc_table();
  return 0;
}

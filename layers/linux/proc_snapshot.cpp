#include "layers/linux/proc_snapshot.h"

#include "layers/linux/proc_reader.h"
#include "platform/fatal.h"
#include "snapshot/proc_table.h"
#include "snapshot/wanted_details.h"

namespace {

// The open-file limit the scan fits itself to. The sandbox's first step
// has no prlimit64, the call behind getrlimit, so it is read before that
// step, in prepare_snapshot: the contract's one place for what a layer
// must read before the sandbox, which take_layer_arguments (the command
// line and the files it names) would only blur.
std::size_t limit_for_the_scan = 0;

}  // namespace

snapshot_reading prepare_proc_snapshot() {
  limit_for_the_scan = open_file_limit();
  return snapshot_reading{.kept_descriptor = -1, .opens_files = true};
}

// A user or a command line is read only when the run shows it: with -u or
// -a the scan reads what a recording keeps, a command line cut where a
// recording cuts it, so that a replay shows what the live run showed.
void take_proc_snapshot(const char* root) {
  std::uint32_t self = 0;
  process_details details = details_wanted.users || details_wanted.command_lines
                                ? process_details::recording
                                : process_details::listing;
  if (std::optional<trace_failure> failure =
          read_proc(root, limit_for_the_scan, details, add_proc_entry_for, self)) {
    fail_trace_information(*failure);
  }
}

#include "layers/linux/proc_snapshot.h"

#include <unistd.h>

#include <ctime>

#include "layers/linux/proc_reader.h"
#include "platform/fatal.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"
#include "snapshot/selection.h"
#include "snapshot/wanted_details.h"

namespace {

// The open-file limit the scan fits itself to. The sandbox's first step
// has no prlimit64, the call behind getrlimit, so it is read before that
// step, in prepare_snapshot: the contract's one place for what a layer
// must read before the sandbox, which take_layer_arguments (the command
// line and the files it names) would only blur.
std::size_t limit_for_the_scan = 0;

// A process's start time counts clock ticks since boot: the boot's moment
// is now less the time since boot, and the tick is sysconf's, which may
// read a file that the first step would refuse.
start_clock this_machines_clock() {
  std::uint64_t now = clock_nanoseconds(CLOCK_REALTIME);
  std::uint64_t since_boot = clock_nanoseconds(CLOCK_BOOTTIME);
  long ticks = sysconf(_SC_CLK_TCK);
  return start_clock{.known = true,
                     .boot_time = now > since_boot ? now - since_boot : 0,
                     .ticks_per_second = ticks > 0 ? static_cast<std::uint32_t>(ticks) : 0};
}

// The processes the run's selection shows, chosen by the rule that the
// driver applies to the table afterwards.
std::vector<bool> shown_by_selection(std::span<const linux_process> processes) {
  std::vector<process_link> links(processes.size());
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const linux_process& process = processes[i];
    links[i] = process_link{process.pid, process.ppid, process.euid, process.kernel_thread};
  }
  return shown_links(selection, links);
}

// Only a choice of some processes pays for a pass over every stat: -s
// alone shows everything, and -k alone leaves out only kernel threads,
// of which no exe link, task list or command line is read anyway.
bool chooses_some(const process_selection& wanted) {
  return !wanted.pids.empty() || !wanted.users.empty();
}

}  // namespace

snapshot_reading prepare_proc_snapshot() {
  limit_for_the_scan = open_file_limit();
  snapshot_start_clock = this_machines_clock();
  return snapshot_reading{.kept_descriptor = -1, .opens_files = true};
}

// A user or a command line is read only when the run shows it: the owner
// with -u, and with -a the command line, cut where a recording cuts it,
// so that a replay shows what the live run showed.
// With PID operands or -u the scan reads names, threads and command lines
// only of the processes the selection shows; the others are entries with
// none, which still count as their parents' children.
void take_proc_snapshot(const char* root) {
  std::uint32_t self = 0;
  process_details details = process_details::listing;
  if (details_wanted.users && details_wanted.command_lines) {
    details = process_details::recording;
  } else if (details_wanted.users) {
    details = process_details::owners;
  } else if (details_wanted.command_lines) {
    details = process_details::command_lines;
  }
  if (std::optional<trace_failure> failure =
          read_proc_into_table(root, limit_for_the_scan, details, self,
                               chooses_some(selection) ? shown_by_selection : nullptr)) {
    fail_trace_information(*failure);
  }
}

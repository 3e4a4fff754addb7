// The recorder's scanner: the one part of zorvel-snapshot that reads
// /proc, which any local user's process names and paths fill.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "layers/linux/proc_reader.h"
#include "platform/descriptor_io.h"
#include "platform/descriptors.h"
#include "platform/sandbox.h"
#include "recorder/recorder.h"
#include "snapshot/recording.h"

namespace {

// The records read so far, and how many.
std::vector<unsigned char> records;
std::uint32_t record_count = 0;

void record(const proc_process& process) {
  append_recorded_process(records, process);
  ++record_count;
}

// Hands each process of this machine to record(); false when there is
// no snapshot to be had. `self` receives the scanner's own pid.
bool scan_processes(std::size_t open_file_limit, std::uint32_t& self) {
  return read_proc("/proc", open_file_limit, record, self);
}

}  // namespace

// Of all the recorder holds, the scan keeps its output and standard error:
// no descriptor of FILE's directory, none of the caller's.
int scan_into(int output_fd, const char* output_name) {
  keep_only_descriptors({output_fd, STDERR_FILENO});
  std::size_t limit = open_file_limit();
  restrict_to_scanning(output_fd);
  std::uint32_t self = 0;
  bool scanned = scan_processes(limit, self);
  close_file_system();
  if (!scanned) {
    (void)std::fprintf(stderr, "zorvel-snapshot: Unable to get trace information!\n");
    (void)std::fprintf(stderr, "%s\n", proc_failure_cause());
    return 1;
  }
  std::vector<unsigned char> header = recording_header(self, record_count);
  if (!write_all(output_fd, header.data(), header.size()) ||
      !write_all(output_fd, records.data(), records.size())) {
    (void)std::fprintf(stderr, "zorvel-snapshot: cannot write %s: %s\n", output_name,
                       std::strerror(errno));
    return 1;
  }
  return 0;
}

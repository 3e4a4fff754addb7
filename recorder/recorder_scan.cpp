// The recorder's scanner: the one part of zorvel-snapshot that reads
// /proc, which any local user's process names and paths fill.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "layers/linux/proc_reader.h"
#include "platform/descriptor_io.h"
#include "platform/descriptors.h"
#include "platform/fatal.h"
#include "platform/sandbox.h"
#include "recorder/recorder.h"
#include "recorder/recording_origin_reader.h"
#include "snapshot/recording.h"

namespace {

// The records read so far, and how many.
std::vector<unsigned char> records;
std::uint32_t record_count = 0;

void record(const linux_process& process) {
  append_recorded_process(records, process);
  ++record_count;
}

// Hands each process of this machine to record(); the failure when there
// is no snapshot to be had. `self` receives the scanner's own pid.
std::optional<trace_failure> scan_processes(std::size_t open_file_limit, std::uint32_t& self) {
  return read_proc("/proc", open_file_limit, process_details::recording, record, self);
}

// The trace error as the recorder says it, with its cause on the next
// line; the scan ends with status 1 after it, so that the recorder leaves
// FILE as it was.
void report_failed_scan(const trace_failure& failure) {
  report_failure(recorder_name, std::string(trace_error_words) + "\n" + failure.cause);
}

}  // namespace

// The listing programs' order (take_sandboxed_snapshot, driver/run.cpp),
// with the scanner's own first step: what that step refuses read first
// (the open-file limit, and the header's uname and files outside the
// processes' folders), every descriptor closed but its output and
// standard error (no descriptor of FILE's directory, none of the
// caller's), the first step, the scan between its two clock readings, the
// second step. The children are not counted: a recording holds the
// processes as read.
int scan_into(int output_fd, const char* output_name) {
  std::size_t limit = open_file_limit();
  recording_origin origin = origin_before_scanning();
  keep_only_descriptors({output_fd, STDERR_FILENO});
  restrict_to_scanning(output_fd);
  origin.scan_start = clock_nanoseconds(CLOCK_REALTIME);
  origin.since_boot = clock_nanoseconds(CLOCK_BOOTTIME);
  std::optional<trace_failure> failure = scan_processes(limit, origin.self);
  origin.scan_end = clock_nanoseconds(CLOCK_REALTIME);
  close_file_system();
  if (failure) {
    report_failed_scan(*failure);
    return 1;
  }
  origin.count = record_count;
  std::vector<unsigned char> header = recording_header(origin);
  std::array<unsigned char, 4> checksum = recording_checksum(header, records);
  if (!write_all(output_fd, header.data(), header.size()) ||
      !write_all(output_fd, records.data(), records.size()) ||
      !write_all(output_fd, checksum.data(), checksum.size())) {
    const char* reason = std::strerror(errno);
    report_failure(recorder_name, std::string("cannot write ") + output_name + ": " + reason);
    return 1;
  }
  return 0;
}

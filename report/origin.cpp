// Where and when a recording was taken, one `name: value` line each,
// under names that scripts may rely on.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/locale_text.h"
#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::uint64_t nanoseconds_a_second = 1000000000;

// What a version-1 header does not hold.
constexpr char not_held[] = "not held by a version-1 recording";

// A moment as `date --rfc-3339=ns` writes it: "2026-12-30 22:31:05.120000000+00:00",
// in UTC or in the local time zone that the run loaded before its sandbox.
std::string rfc3339(std::uint64_t nanoseconds, bool local) {
  auto seconds = static_cast<std::time_t>(nanoseconds / nanoseconds_a_second);
  std::tm fields{};
  bool converted =
      local ? localtime_r(&seconds, &fields) != nullptr : gmtime_r(&seconds, &fields) != nullptr;
  if (!converted) {
    return "beyond what a date can say";
  }
  long offset = local ? fields.tm_gmtoff : 0;
  char sign = offset < 0 ? '-' : '+';
  long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[80];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09llu%c%02ld:%02ld",
                      fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                      fields.tm_min, fields.tm_sec,
                      static_cast<unsigned long long>(nanoseconds % nanoseconds_a_second), sign,
                      minutes / 60, minutes % 60);
  return text;
}

std::string duration(std::uint64_t start, std::uint64_t end) {
  if (end < start) {
    return "unknown: the clock went back during the scan";
  }
  std::uint64_t took = end - start;
  char text[48];
  (void)std::snprintf(text, sizeof text, "%llu.%09llu s",
                      static_cast<unsigned long long>(took / nanoseconds_a_second),
                      static_cast<unsigned long long>(took % nanoseconds_a_second));
  return text;
}

// A header's texts hold whatever bytes the recorder's machine gave them.
void print_line(const char* name, const std::string& value) {
  stream_printf(standard_output, "%s: %s\n", name, printable_copy(value).c_str());
}

void print_where_and_when(const recording_origin& origin) {
  print_line("host", origin.host);
  print_line("kernel", origin.kernel_release + " " + origin.kernel_version);
  print_line("machine", origin.machine);
  print_line("boot id", origin.boot_id);
  print_line("pid namespace", std::to_string(origin.pid_namespace));
  print_line("taken", rfc3339(origin.scan_start, false) + " (" + rfc3339(origin.scan_start, true) +
                          " local time)");
  print_line("scan", duration(origin.scan_start, origin.scan_end));
}

}  // namespace

void print_recording_origin() {
  const recording_origin& origin = replayed_origin;
  if (origin.major_version >= 2) {
    print_where_and_when(origin);
  } else {
    for (const char* name :
         {"host", "kernel", "machine", "boot id", "pid namespace", "taken", "scan"}) {
      print_line(name, not_held);
    }
  }
  print_line("processes", std::to_string(proc_table.count));
  print_line("threads", std::to_string(proc_table_threads()));
  print_line("recorder", origin.major_version >= 2 ? origin.recorder_version : not_held);
}

// Recordings of a Linux machine written byte by byte after version 1 of
// the format in docs/recording.md, independently of the recorder's own
// code: version 1 is frozen, and these are what its files hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/linux_process.h"

namespace test_support {

// A process whose texts the test owns, for records built from texts made
// at run time; view() gives the record, which holds views of them.
struct owned_process {
  linux_process fields;  // its texts are those below
  std::string path, name, arguments;

  explicit owned_process(const linux_process& process)
      : fields(process), path(process.path), name(process.name), arguments(process.arguments) {}

  linux_process view() const {
    linux_process process = fields;
    process.path = path;
    process.name = name;
    process.arguments = arguments;
    return process;
  }

  bool operator==(const owned_process& other) const { return view() == other.view(); }
};

inline std::vector<linux_process> views_of(const std::vector<owned_process>& owned) {
  std::vector<linux_process> views;
  views.reserve(owned.size());
  for (const owned_process& p : owned) {
    views.push_back(p.view());
  }
  return views;
}

inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The header: magic, format version 1, the recorder's pid, the count.
inline std::vector<std::uint8_t> recording_start(std::uint32_t self, std::uint32_t count) {
  std::vector<std::uint8_t> bytes = {'Z', 'R', 'V', 'L', 0xFF, 0xFF, '\r', '\n'};
  put_le32(bytes, 1);
  put_le32(bytes, self);
  put_le32(bytes, count);
  return bytes;
}

// A version-1 record: the ids, the tallies in the file's order (run,
// ready, block, other), the path and the name.
inline void put_version_1_record(std::vector<std::uint8_t>& bytes, const linux_process& p) {
  for (std::uint32_t value : {p.pid, p.ppid, p.session}) {
    put_le32(bytes, value);
  }
  for (std::int32_t tally : {p.run_count, p.ready_count, p.block_count, p.other_count}) {
    put_le32(bytes, static_cast<std::uint32_t>(tally));
  }
  for (std::string_view text : {p.path, p.name}) {
    put_le32(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
}

inline std::vector<std::uint8_t> recording_of(std::uint32_t self,
                                              const std::vector<linux_process>& processes) {
  std::vector<std::uint8_t> bytes =
      recording_start(self, static_cast<std::uint32_t>(processes.size()));
  for (const linux_process& p : processes) {
    put_version_1_record(bytes, p);
  }
  return bytes;
}

inline std::vector<std::uint8_t> recording_of(std::uint32_t self,
                                              const std::vector<owned_process>& processes) {
  return recording_of(self, views_of(processes));
}

// A small machine: init, a shell, and the recorder started from it.
inline std::vector<linux_process> small_machine_processes() {
  return {{.pid = 1,
           .ppid = 0,
           .session = 1,
           .block_count = 1,
           .path = "/usr/lib/systemd/systemd",
           .name = "systemd"},
          {.pid = 0x2e0,
           .ppid = 1,
           .session = 0x2e0,
           .block_count = 1,
           .path = "/usr/bin/bash",
           .name = "bash"},
          {.pid = 0x2f1,
           .ppid = 0x2e0,
           .session = 0x2e0,
           .run_count = 1,
           .path = "/usr/bin/zorvel-snapshot",
           .name = "zorvel-snapshot"}};
}

inline std::vector<std::uint8_t> small_machine() {
  return recording_of(0x2f1, small_machine_processes());
}

}  // namespace test_support

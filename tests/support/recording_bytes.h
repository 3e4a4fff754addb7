// Recordings of a Linux machine written byte by byte after the format in
// the manual page, independently of the recorder's own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct recorded_process {
  std::uint32_t pid, ppid, session;
  std::uint32_t run, ready, block, other;
  std::string path, name;
};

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

inline std::vector<std::uint8_t> recording_of(std::uint32_t self,
                                              const std::vector<recorded_process>& processes) {
  std::vector<std::uint8_t> bytes =
      recording_start(self, static_cast<std::uint32_t>(processes.size()));
  for (const recorded_process& p : processes) {
    for (std::uint32_t value : {p.pid, p.ppid, p.session, p.run, p.ready, p.block, p.other}) {
      put_le32(bytes, value);
    }
    for (const std::string* text : {&p.path, &p.name}) {
      put_le32(bytes, static_cast<std::uint32_t>(text->size()));
      bytes.insert(bytes.end(), text->begin(), text->end());
    }
  }
  return bytes;
}

// A small machine: init, a shell, and the recorder started from it.
inline std::vector<std::uint8_t> small_machine() {
  return recording_of(
      0x2f1, {{1, 0, 1, 0, 0, 1, 0, "/usr/lib/systemd/systemd", "systemd"},
              {0x2e0, 1, 0x2e0, 0, 0, 1, 0, "/usr/bin/bash", "bash"},
              {0x2f1, 0x2e0, 0x2e0, 1, 0, 0, 0, "/usr/bin/zorvel-snapshot", "zorvel-snapshot"}});
}

}  // namespace test_support

// Version-2 recordings made by the recording's own writer, for tests of
// what the replay shows of them; the writer's bytes are checked against
// the format in docs/recording.md by tests/replay/recording_test.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "snapshot/recording.h"

namespace test_support {

inline std::vector<std::uint8_t> written_recording(recording_origin origin,
                                                   const std::vector<linux_process>& processes) {
  origin.count = static_cast<std::uint32_t>(processes.size());
  std::vector<unsigned char> header = recording_header(origin);
  std::vector<unsigned char> records;
  for (const linux_process& process : processes) {
    append_recorded_process(records, process);
  }
  std::array<unsigned char, 4> checksum = recording_checksum(header, records);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), records.begin(), records.end());
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

// Where and when a made-up machine was recorded.
inline recording_origin made_up_origin() {
  return recording_origin{.self = 0x2f1,
                          .host = "build-7",
                          .kernel_release = "6.1.0-28-amd64",
                          .kernel_version = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1",
                          .machine = "x86_64",
                          .boot_id = "0f6b8a1e-4d3c-4b2a-9e8f-7a6b5c4d3e2f",
                          .scan_start = 1798756265120000000ULL,
                          .scan_end = 1798756265138250000ULL,
                          .since_boot = 86400000000000ULL,
                          .ticks_per_second = 100,
                          .pid_namespace = 4026531836ULL,
                          .pid_max = 4194304,
                          .recorder_version = "2.0.0"};
}

}  // namespace test_support

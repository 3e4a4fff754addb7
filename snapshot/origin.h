// Where and when a snapshot was taken, as a recording's header says it.
#pragma once

#include <cstdint>
#include <string>

// Where and when a recording was taken, as its header says (version 2
// on); a version-1 header holds only `self` and `count`.
struct recording_origin {
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
  std::uint32_t self = 0;   // the recorder's own pid, which one of the processes has
  std::uint32_t count = 0;  // the records that follow
  // uname(2)'s nodename, release, version and machine.
  std::string host;
  std::string kernel_release;
  std::string kernel_version;
  std::string machine;
  std::string boot_id;                 // /proc/sys/kernel/random/boot_id, with its dashes
  std::uint64_t scan_start = 0;        // CLOCK_REALTIME at the scan's start, in nanoseconds
  std::uint64_t scan_end = 0;          // and at its end
  std::uint64_t since_boot = 0;        // CLOCK_BOOTTIME at the scan's start, in nanoseconds
  std::uint32_t ticks_per_second = 0;  // sysconf(_SC_CLK_TCK), the unit of start_time
  std::uint64_t pid_namespace = 0;     // the inode of /proc/self/ns/pid
  std::uint32_t pid_max = 0;           // /proc/sys/kernel/pid_max
  std::string recorder_version;        // the recorder's version, as --version names it
};

// The header of the recording that the replay read, for what it says of
// where and when the recording was taken; major_version is 0 while no
// recording was read.
extern recording_origin replayed_origin;

// What a snapshot tells of when its processes started: the moment of the
// boot that start_time counts from, and start_time's unit. A layer whose
// snapshot holds each process's start time, user and kernel mark fills it
// (the live layer from this machine's clocks, the replay from a
// recording's header of version 2 on); `known` stays false otherwise.
struct start_clock {
  bool known = false;
  std::uint64_t boot_time = 0;         // CLOCK_REALTIME at boot, in nanoseconds
  std::uint32_t ticks_per_second = 0;  // 0 where the source does not say
};

extern start_clock snapshot_start_clock;

// A recording of a Linux snapshot, as zorvel-snapshot writes it and
// zorvel-replay reads it. All numbers are 32-bit little-endian:
//
//   magic     8 bytes: 5A 52 56 4C FF FF 0D 0A ("ZRVL", FF FF, CR LF)
//   version   1
//   self      the recorder's own pid, which one of the processes has
//   count     the number of processes that follow
//   process   pid, ppid, session, run, ready, block, other,
//             path length, path bytes, name length, name bytes
//
// Read as a status buffer, bytes 4 and 5 (FF FF) make the first process
// offset lie past the buffer's end: no status buffer starts like this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "snapshot/linux_process.h"

inline constexpr std::size_t recording_magic_size = 8;
inline constexpr unsigned char recording_magic[recording_magic_size] = {'Z',  'R',  'V',  'L',
                                                                        0xFF, 0xFF, '\r', '\n'};
inline constexpr std::uint32_t recording_version = 1;

// True when `bytes` start with the recording's magic.
bool is_recording(const unsigned char* bytes, std::size_t size);

// Appends one process's record.
void append_recorded_process(std::vector<unsigned char>& records, const linux_process& process);

// The bytes that go before `count` records.
std::vector<unsigned char> recording_header(std::uint32_t self, std::uint32_t count);

// The most bytes of a name or a path that the recorder writes: what
// readlink gives at most (PATH_MAX without its NUL).
inline constexpr std::size_t recorded_text_limit = 4096;

// Hands each recorded process to `sink`. False when the recording is
// damaged: cut short, longer than its records, of another version, a name
// or path longer than recorded_text_limit, a pid of 0 or a pid recorded
// twice, or without the recorder's own process (whose pid is never 0).
// Each process is checked before it reaches `sink`, and memory grows
// only with the processes that reached it.
bool read_recording(const unsigned char* bytes, std::size_t size, process_sink sink);

// The same for a recording read from `fd`, whose magic has just been read
// from it. A regular file's size is checked against the header before any
// record is read; from a pipe or anything else that has no size, reading
// ends as soon as more bytes arrive than the header's records can hold.
// Besides the processes' pids, the reader holds one piece of the file,
// whatever the file holds.
bool read_recording_after_magic(int fd, process_sink sink);

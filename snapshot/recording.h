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
#include <optional>
#include <string>
#include <vector>

#include "snapshot/linux_process.h"
#include "snapshot/origin.h"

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

// Hands each recorded process to `sink`, and returns nothing when the
// recording was read whole; otherwise why it cannot be replayed, one line
// in lower case that says where ("record 3 repeats pid 5 of record 1"):
// the file ends in its header or in a record; more follows the records; it
// is of another version; a record has a name or a path longer than
// recorded_text_limit, a NUL in either, or a thread tally beyond what a
// count can hold; a record has pid 0 or the pid of an earlier one; or no
// record is the recorder's own process (whose pid is never 0). Each
// process is checked before it reaches `sink`, and none reaches it once
// the header's count is known not to fit what the source holds, so what
// the sink keeps grows only with the valid records before the damage.
// `origin`, where given, receives what the header says, filled as far as
// the header was read.
std::optional<std::string> read_recording(const unsigned char* bytes, std::size_t size,
                                          process_sink sink, recording_origin* origin = nullptr);

// The same for a recording read from `fd`, whose magic has just been read
// from it. A regular file's size is held against the header's count before
// any record reaches `sink`; from a pipe or anything else that has no size,
// records reach it until more bytes arrive than the header's records can
// hold, and no byte past the first of those is read. A read that fails
// gives the system's reason. Besides the processes' pids, the reader holds
// one piece of the file, whatever the file holds.
std::optional<std::string> read_recording_after_magic(int fd, process_sink sink,
                                                      recording_origin* origin = nullptr);

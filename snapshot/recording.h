// A recording of a Linux snapshot, as zorvel-snapshot writes it and
// zorvel-replay reads it; docs/recording.md gives its layout byte by byte.
// All numbers are little-endian. Version 1, which this build still reads:
//
//   magic     8 bytes: 5A 52 56 4C FF FF 0D 0A ("ZRVL", FF FF, CR LF)
//   version   1 (32 bits)
//   self      the recorder's own pid, which one of the processes has
//   count     the number of processes that follow
//   process   pid, ppid, session, run, ready, block, other (32 bits each),
//             path length, path bytes, name length, name bytes
//
// Version 2 adds where and when to the header, and to each record its
// start time, user, kernel mark and command line; the header and each
// record state their own length, so that a later minor version's fields
// are skipped, and a CRC-32 of everything before it closes the file.
//
// Read as a status buffer, bytes 4 and 5 (FF FF) make the first process
// offset lie past the buffer's end: no status buffer starts like this.
#pragma once

#include <array>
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
// The version that this build writes: the major version plus 65,536
// times the minor.
inline constexpr std::uint32_t recording_major_version = 2;
inline constexpr std::uint32_t recording_minor_version = 0;
inline constexpr std::uint32_t recording_version =
    recording_major_version + (recording_minor_version << 16);

// True when `bytes` start with the recording's magic.
bool is_recording(const unsigned char* bytes, std::size_t size);

// The most bytes of a name or a path that the recorder writes: what
// readlink gives at most (PATH_MAX without its NUL).
inline constexpr std::size_t recorded_text_limit = 4096;
// The most bytes of each text of the header: uname's fields hold at most
// 64, a boot id 36.
inline constexpr std::size_t recorded_header_text_limit = 256;
// The most bytes that a header or a record of version 2 states it holds,
// a later minor version's fields included.
inline constexpr std::size_t recorded_header_length_limit = 16384;
inline constexpr std::size_t recorded_record_length_limit = 32768;

// The header of a version-2 recording: the magic, the version, the
// header's length, and what `origin` says (its versions aside). Texts
// longer than recorded_header_text_limit keep only their start.
std::vector<unsigned char> recording_header(const recording_origin& origin);

// Appends one process's version-2 record. A name or a path longer than
// recorded_text_limit, or a command line longer than
// recorded_arguments_limit, keeps only its start.
void append_recorded_process(std::vector<unsigned char>& records, const linux_process& process);

// The 4 bytes that close a version-2 recording: the CRC-32 of the header
// and the records, little-endian.
std::array<unsigned char, 4> recording_checksum(const std::vector<unsigned char>& header,
                                                const std::vector<unsigned char>& records);

// Hands each recorded process to `sink`, and returns nothing when the
// recording was read whole; otherwise why it cannot be replayed, one line
// in lower case that says where ("record 3 repeats pid 5 of record 1"):
// the file ends in its header or in a record; more follows the records; it
// is of another version; a record has a name or a path longer than
// recorded_text_limit, a NUL in either, or a thread tally beyond what a
// count can hold; a record has pid 0 or the pid of an earlier one; or no
// record is the recorder's own process (whose pid is never 0). A file of
// version 2 also fails where its header or a record is too short for its
// fields, where a flag is neither 0 nor 1, and where its checksum does not
// match, which goes before any other cause wherever the file's length fits
// its header's count. Each
// process is checked before it reaches `sink`, and none reaches it once
// the header's count is known not to fit what the source holds, so what
// the sink keeps grows only with the valid records before the damage. The
// checksum is known only at the end: a caller shows nothing until the
// reader returns. `origin`, where given, receives what the header says, filled as far as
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

// The snapshot of this machine's processes, read from a /proc directory
// and laid out as the records DosQProcStatus delivers.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `buffer` (`size` bytes) from the processes under `proc_root`.
// Returns 0, or a non-zero result when the snapshot cannot be taken: the
// directory cannot be read, the processes do not fit, or an id is above
// 0xffff. A snapshot is never cut short.
std::uint16_t take_live_snapshot(const char* proc_root, unsigned char* buffer, std::size_t size);

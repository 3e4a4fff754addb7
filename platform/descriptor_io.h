// Whole writes to a file descriptor, for the streams and the recorder.
#pragma once

#include <cstddef>

// Writes all `length` bytes to `fd`, again after an interrupted or short
// write. False when a write fails (errno says why; ENOSPC when a write
// takes nothing).
bool write_all(int fd, const void* bytes, std::size_t length);

// Whole reads and writes on a file descriptor, for the streams, the
// recorder and the readers of a recorded file. /proc's files are read
// apart (layers/linux): a read past a /proc file's end would make the
// kernel format it again, so there the first short read ends the file.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads up to `length` bytes of `fd` into `bytes`, again after an
// interrupted or short read, so that fewer come only at the end (of a
// file, or of a pipe that its writer has closed). The count read, or -1
// when a read fails (errno says why).
ssize_t read_all(int fd, void* bytes, std::size_t length);

// Writes all `length` bytes to `fd`, again after an interrupted or short
// write. False when a write fails (errno says why; ENOSPC when a write
// takes nothing).
bool write_all(int fd, const void* bytes, std::size_t length);

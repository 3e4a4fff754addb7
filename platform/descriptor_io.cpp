/*
 * Loops around read and write that take up interrupted and partial transfers, so a caller sees a
 * full count, an early end of input or a failure.
 */
#include "platform/descriptor_io.h"

#include <unistd.h>

#include <cerrno>

ssize_t read_all(int fd, void* bytes, std::size_t length) {
  auto* at = static_cast<char*>(bytes);
  std::size_t used = 0;
  while (used < length) {
    ssize_t got = ::read(fd, at + used, length - used);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(used);
}

bool write_all(int fd, const void* bytes, std::size_t length) {
  const auto* at = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t written = ::write(fd, at, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        // write sets no errno when it returns 0, so the caller would otherwise report a stale one.
        errno = ENOSPC;
      }
      return false;
    }
    at += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

#include "platform/descriptor_io.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const void* bytes, std::size_t length) {
  const auto* at = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t written = ::write(fd, at, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    at += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

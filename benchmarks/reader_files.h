// What the benchmarks' readers of /proc share: they open the files the
// live layer reads and do only what a reader must with them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace reader_files {

constexpr unsigned long kernel_thread_flag = 0x00200000UL;

// The thread count of the stat file `name` under `dir`, read into
// `buffer` of `size` bytes, and the flags in `flags` when asked for; -1
// when it cannot be read.
inline long read_stat(int dir, const char* name, char* buffer, std::size_t size,
                      unsigned long* flags = nullptr) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  ssize_t got = read(fd, buffer, size - 1);
  close(fd);
  if (got <= 0) {
    return -1;
  }
  buffer[got] = '\0';
  const char* at = std::strrchr(buffer, ')');
  for (int field = 2; at != nullptr && field < 20; ++field) {
    at = std::strchr(at + 1, ' ');
    if (field == 8 && at != nullptr && flags != nullptr) {
      *flags = std::strtoul(at + 1, nullptr, 10);
    }
  }
  return at == nullptr ? -1 : std::strtol(at + 1, nullptr, 10);
}

inline bool numeric(const char* name) {
  return name[0] >= '0' && name[0] <= '9';
}

}  // namespace reader_files

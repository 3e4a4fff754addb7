// What the benchmarks' readers of /proc share: they open the files the
// live layer reads and do only what a reader must with them.
#pragma once

#include <dirent.h>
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

// What a lister keeps of a stat line: the command name (between the first
// '(' and the last ')', which may hold both), the state, the parent, the
// flags and the thread count.
struct stat_fields {
  const char* name = nullptr;
  std::size_t name_size = 0;
  char state = 0;
  long ppid = 0;
  unsigned long flags = 0;
  long threads = 0;
};

// The stat file `name` under `dir`, read into `buffer` of `size` bytes and
// its fields into `fields`, which point into `buffer`: false when it cannot
// be read or parsed.
inline bool read_stat_fields(int dir, const char* name, char* buffer, std::size_t size,
                             stat_fields& fields) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ssize_t got = read(fd, buffer, size - 1);
  close(fd);
  if (got <= 0) {
    return false;
  }
  buffer[got] = '\0';
  const char* open = std::strchr(buffer, '(');
  const char* at = std::strrchr(buffer, ')');
  if (open == nullptr || at == nullptr || at < open || at[1] != ' ') {
    return false;
  }
  fields.name = open + 1;
  fields.name_size = static_cast<std::size_t>(at - open - 1);
  fields.state = at[2];
  for (int field = 2; at != nullptr && field < 20; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at != nullptr && field == 3) {
      fields.ppid = std::strtol(at + 1, nullptr, 10);
    } else if (at != nullptr && field == 8) {
      fields.flags = std::strtoul(at + 1, nullptr, 10);
    }
  }
  if (at == nullptr) {
    return false;
  }
  fields.threads = std::strtol(at + 1, nullptr, 10);
  return true;
}

// Walks the task folder of the process folder `process_dir`: calls
// `each(task, name)` for each thread, where `task` is the folder's
// descriptor (open while the walk lasts) and `name` the thread's id.
// False when the folder cannot be opened.
template <typename each_thread>
bool walk_task_folder(int process_dir, each_thread each) {
  int task = openat(process_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* tasks = task < 0 ? nullptr : fdopendir(task);
  if (tasks == nullptr) {
    if (task >= 0) {
      close(task);
    }
    return false;
  }
  while (dirent* thread = readdir(tasks)) {
    if (numeric(thread->d_name)) {
      each(task, thread->d_name);
    }
  }
  closedir(tasks);
  return true;
}

}  // namespace reader_files

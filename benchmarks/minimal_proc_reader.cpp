// The floor for the live snapshot: opens exactly the files the live layer
// reads (each process's stat and exe link, and each thread's stat where a
// process has more than one thread) and does nothing else with them.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char buffer[4096];
char exe_link[PATH_MAX + 1];

long read_stat(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) {
    return -1;
  }
  buffer[got] = '\0';
  const char* at = std::strrchr(buffer, ')');
  for (int field = 2; at != nullptr && field < 20; ++field) {
    at = std::strchr(at + 1, ' ');
  }
  return at == nullptr ? -1 : std::strtol(at + 1, nullptr, 10);
}

bool numeric(const char* name) {
  return name[0] >= '0' && name[0] <= '9';
}

}  // namespace

int main() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return 1;
  }
  long files = 0;
  long links = 0;  // read, so that the reads cannot be left out
  while (dirent* entry = readdir(proc)) {
    if (!numeric(entry->d_name)) {
      continue;
    }
    int dir = openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      continue;
    }
    long threads = read_stat(dir, "stat");
    if (readlinkat(dir, "exe", exe_link, sizeof exe_link) > 0) {
      ++links;
    }
    files += 2;
    if (threads > 1) {
      int task = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* tasks = task < 0 ? nullptr : fdopendir(task);
      while (tasks != nullptr) {
        dirent* thread = readdir(tasks);
        if (thread == nullptr) {
          break;
        }
        if (numeric(thread->d_name)) {
          char path[sizeof thread->d_name + 8];
          std::snprintf(path, sizeof path, "%s/stat", thread->d_name);
          read_stat(task, path);
          ++files;
        }
      }
      if (tasks != nullptr) {
        closedir(tasks);
      }
    }
    close(dir);
  }
  closedir(proc);
  std::printf("%ld %ld\n", files, links);
  return 0;
}

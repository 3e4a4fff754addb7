// The floor for the live snapshot: opens exactly the files the live layer
// reads (the self link; each process's stat and, but for a kernel thread,
// its exe link; each thread's stat where a process has more than one
// thread) in one thread, and does nothing else with them.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reader_files.h"

namespace {

using reader_files::kernel_thread_flag;
using reader_files::numeric;

char buffer[4096];
char exe_link[PATH_MAX + 1];

// The thread count, and the flags in `flags` when asked for.
long read_stat(int dir, const char* name, unsigned long* flags = nullptr) {
  return reader_files::read_stat(dir, name, buffer, sizeof buffer, flags);
}

}  // namespace

int main() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return 1;
  }
  long files = 0;
  long links = 0;  // read, so that the reads cannot be left out
  if (readlinkat(dirfd(proc), "self", exe_link, sizeof exe_link) > 0) {
    ++links;
  }
  while (dirent* entry = readdir(proc)) {
    if (!numeric(entry->d_name)) {
      continue;
    }
    int dir = openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      continue;
    }
    unsigned long flags = 0;
    long threads = read_stat(dir, "stat", &flags);
    if ((flags & kernel_thread_flag) == 0 &&
        readlinkat(dir, "exe", exe_link, sizeof exe_link) > 0) {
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

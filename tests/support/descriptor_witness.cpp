// Preloaded into a program (LD_PRELOAD): writes to standard error which
// descriptors the process holds at two moments, each once:
//   at the first open beneath /proc: 0 1 2    (the scan's first read)
//   at the first waitid: 0 1 2 3 4            (the recorder, its scanner started)
// Each descriptor is tried with fstat, which every step of the sandbox
// allows, and the line is written with one write.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Descriptors above this are not looked for.
constexpr int highest = 1023;

void tell_descriptors(const char* moment) {
  char line[8192];
  int length = std::snprintf(line, sizeof line, "at the first %s:", moment);
  for (int fd = 0; fd <= highest && length < static_cast<int>(sizeof line) - 16; ++fd) {
    struct stat found {};
    if (fstat(fd, &found) == 0) {
      length +=
          std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), " %d", fd);
    }
  }
  line[length++] = '\n';
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(length)) != length) {
    // Nothing to be done: the test finds no line.
  }
}

std::atomic<bool> told_at_proc{false};
std::atomic<bool> told_at_wait{false};

using openat_call = int (*)(int, const char*, int, ...);
using waitid_call = int (*)(idtype_t, id_t, siginfo_t*, int);

// The C library's own calls, found before the program runs: the first
// call may come under a filter.
openat_call real_openat = nullptr;
waitid_call real_waitid = nullptr;

__attribute__((constructor)) void find_the_real_calls() {
  real_openat = reinterpret_cast<openat_call>(dlsym(RTLD_NEXT, "openat"));
  real_waitid = reinterpret_cast<waitid_call>(dlsym(RTLD_NEXT, "waitid"));
}

}  // namespace

extern "C" {

int openat(int at, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (std::strncmp(path, "/proc", 5) == 0 && !told_at_proc.exchange(true)) {
    tell_descriptors("open beneath /proc");
  }
  return real_openat(at, path, flags, mode);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (!told_at_wait.exchange(true)) {
    tell_descriptors("waitid");
  }
  return real_waitid(type, id, info, options);
}
}

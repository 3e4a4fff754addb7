// Preloaded into a program (LD_PRELOAD): openat of /proc, and of anything
// below a folder opened by descriptor, fails at random with the error
// that ZORVEL_TEST_FAIL_OPEN names, as a kernel short of descriptors or
// memory fails it:
//   ZORVEL_TEST_FAIL_OPEN=ERROR:ONE_IN:SEED
// where ERROR is EMFILE or ENOMEM, and each such open fails with a chance
// of one in ONE_IN, drawn from SEED and the open's number. The C library's
// own opens (the loader's, the locale's) do not pass through here, and
// the shim makes the system call itself, so it works under the sandbox's
// filter.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct failing_opens {
  int error = 0;  // 0: no open fails
  std::uint64_t one_in = 1;
  std::uint64_t seed = 0;
};

// Read at the first open, before any worker starts: getenv allocates
// nothing.
failing_opens read_settings() {
  failing_opens settings;
  const char* text = std::getenv("ZORVEL_TEST_FAIL_OPEN");
  if (text == nullptr) {
    return settings;
  }
  char* end = nullptr;
  if (std::strncmp(text, "EMFILE:", 7) == 0) {
    settings.error = EMFILE;
  } else if (std::strncmp(text, "ENOMEM:", 7) == 0) {
    settings.error = ENOMEM;
  } else {
    return settings;
  }
  settings.one_in = std::strtoull(text + 7, &end, 10);
  if (settings.one_in == 0 || *end != ':') {
    settings.error = 0;
    return settings;
  }
  settings.seed = std::strtoull(end + 1, nullptr, 10);
  return settings;
}

const failing_opens& settings() {
  static const failing_opens read = read_settings();
  return read;
}

std::atomic<std::uint64_t> opens{0};

// splitmix64: every open's draw from the seed and its number alone.
std::uint64_t draw(std::uint64_t seed, std::uint64_t number) {
  std::uint64_t z = seed + number * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool this_one_fails(int dir, const char* path) {
  const failing_opens& fail = settings();
  bool below_proc = dir != AT_FDCWD || std::strncmp(path, "/proc", 5) == 0;
  if (fail.error == 0 || !below_proc) {
    return false;
  }
  std::uint64_t number = opens.fetch_add(1, std::memory_order_relaxed);
  return draw(fail.seed, number) % fail.one_in == 0;
}

int open_at(int dir, const char* path, int flags, va_list& rest) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = va_arg(rest, mode_t);
  }
  if (this_one_fails(dir, path)) {
    errno = settings().error;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int fd = open_at(dir, path, flags, rest);
  va_end(rest);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int fd = open_at(dir, path, flags, rest);
  va_end(rest);
  return fd;
}

}  // extern "C"

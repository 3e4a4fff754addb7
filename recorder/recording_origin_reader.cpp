/*
 * Gathers the origin's fields from uname, files under /proc, a namespace's inode and sysconf. Each
 * source is asked on its own, so one that fails leaves the others' fields filled. number_in parses
 * what first_line_of returns, so an unreadable file reaches it as an empty line and gives 0.
 */
#include "recorder/recording_origin_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/command_line.h"

namespace {

// The first line of a small file, without its line end; "" where it
// cannot be read.
std::string first_line_of(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  char text[256];
  std::size_t used = 0;
  // One read may return less than asked, so reading goes on to the end of the file, an error or
  // 256 bytes; bytes read before an error are kept.
  for (;;) {
    ssize_t got = read(fd, text + used, sizeof text - used);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
    if (used == sizeof text) {
      break;
    }
  }
  (void)close(fd);
  std::string line(text, used);
  return line.substr(0, line.find('\n'));
}

// A decimal number of a one-line file; 0 where it holds none.
std::uint32_t number_in(const char* path) {
  std::string line = first_line_of(path);
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  // The whole line must be the number: "4096" gives 4096, but "4096 kB", or a value too large for
  // 32 bits, gives 0.
  return error == std::errc() && end == line.data() + line.size() ? value : 0;
}

}  // namespace

recording_origin origin_before_scanning() {
  recording_origin origin;
  struct utsname names {};
  if (uname(&names) == 0) {
    origin.host = names.nodename;
    origin.kernel_release = names.release;
    origin.kernel_version = names.version;
    origin.machine = names.machine;
  }
  origin.boot_id = first_line_of("/proc/sys/kernel/random/boot_id");
  origin.pid_max = number_in("/proc/sys/kernel/pid_max");
  struct stat pid_namespace {};
  if (stat("/proc/self/ns/pid", &pid_namespace) == 0) {
    origin.pid_namespace = pid_namespace.st_ino;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  // sysconf answers -1 on failure, which the cast alone would turn into 4294967295.
  origin.ticks_per_second = ticks > 0 ? static_cast<std::uint32_t>(ticks) : 0;
  origin.recorder_version = native_version;
  return origin;
}

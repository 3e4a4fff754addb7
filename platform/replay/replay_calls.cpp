// The replay layer: the system's calls answered from a recorded snapshot,
// so that any snapshot can be run through the real program. The file is
// either an OS/2 status buffer or a recording of a Linux machine
// (platform/linux/recording.h).
//   ZORVEL_REPLAY_BUFFER   the file (required)
//   ZORVEL_REPLAY_RESULT   the snapshot call's result (default 0)
//   ZORVEL_REPLAY_VERSION  DosGetVersion's word (default 0x1400)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/doscalls.h"
#include "platform/linux/proc_reader.h"
#include "platform/linux/recording.h"
#include "platform/sandbox.h"
#include "platform/snapshot_call.h"
#include "platform/streams.h"
#include "snapshot/proc_table.h"
#include "snapshot/status_buffer.h"

namespace {

constexpr std::uint16_t default_version = 0x1400;
constexpr std::uint16_t replay_failure = 0xFFFF;

// Reads a 16-bit number written in decimal or as 0x-prefixed hexadecimal.
bool parse_word(const char* text, std::uint16_t& value) {
  int base = 10;
  const char* digits = "0123456789";
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = "0123456789abcdefABCDEF";
    text += 2;
  }
  std::size_t length = std::strlen(text);
  if (length == 0 || std::strspn(text, digits) != length) {
    return false;
  }
  errno = 0;
  unsigned long parsed = std::strtoul(text, nullptr, base);
  if (errno != 0 || parsed > 0xFFFFUL) {
    return false;
  }
  value = static_cast<std::uint16_t>(parsed);
  return true;
}

// The variable's value, `fallback` when it is unset, `invalid` when it does
// not hold a 16-bit number.
std::uint16_t word_from_environment(const char* name, std::uint16_t fallback,
                                    std::uint16_t invalid) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return fallback;
  }
  std::uint16_t value = 0;
  return parse_word(text, value) ? value : invalid;
}

// Reads up to `size` bytes of `fd` from `offset` on; the count, or -1.
ssize_t read_at(int fd, unsigned char* bytes, std::size_t size, std::size_t offset) {
  std::size_t used = 0;
  while (used < size) {
    ssize_t got = pread(fd, bytes + used, size - used, static_cast<off_t>(offset + used));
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

// The recorded file, opened once; -1 when it is not named or cannot be.
int recorded_file() {
  static int fd = -2;
  if (fd == -2) {
    const char* path = std::getenv("ZORVEL_REPLAY_BUFFER");
    fd = path == nullptr ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  }
  return fd;
}

// Whether the file starts as a recording: read once, since the streams
// ask it before the first byte and the snapshot call after.
bool holds_recording() {
  static const bool recording = [] {
    unsigned char magic[recording_magic_size];
    int fd = recorded_file();
    return fd >= 0 && read_at(fd, magic, sizeof magic, 0) == sizeof magic &&
           is_recording(magic, sizeof magic);
  }();
  return recording;
}

// The whole file, read to its end.
bool read_whole_file(std::vector<unsigned char>& bytes) {
  constexpr std::size_t step = 1 << 16;
  for (;;) {
    std::size_t used = bytes.size();
    bytes.resize(used + step);
    ssize_t got = read_at(recorded_file(), bytes.data() + used, step, used);
    bytes.resize(used + static_cast<std::size_t>(got < 0 ? 0 : got));
    if (got < static_cast<ssize_t>(step)) {
      return got >= 0;
    }
  }
}

void take_recorded_snapshot() {
  std::vector<unsigned char> bytes;
  if (word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure) != 0 ||
      !read_whole_file(bytes) || !read_recording(bytes.data(), bytes.size(), add_proc_entry_for)) {
    fail_trace_information();
  }
  count_children();
}

}  // namespace

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = word_from_environment("ZORVEL_REPLAY_VERSION", default_version, 0);
  return 0;
}

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::memset(bytes, 0, size);  // a short file leaves the rest zero
  int fd = recorded_file();
  if (fd < 0 || read_at(fd, bytes, size, 0) < 0) {
    return replay_failure;
  }
  return word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure);
}

// An OS/2 buffer is shown as OS/2 shows it; a Linux recording as the live
// program would have shown it.
text_conventions layer_text_conventions() {
  return holds_recording() ? text_conventions::native : text_conventions::os2;
}

// The recorded file is open before the sandbox closes the way to any other.
void take_snapshot() {
  restrict_to_reading(false);
  if (holds_recording()) {
    take_recorded_snapshot();
  } else {
    take_os2_snapshot();
  }
  close_file_system();
}

// The replay layer: the two system calls answered from a recorded snapshot,
// so that any buffer can be run through the real program.
//   ZORVEL_REPLAY_BUFFER   file holding the buffer (required)
//   ZORVEL_REPLAY_RESULT   DosQProcStatus's result (default 0)
//   ZORVEL_REPLAY_VERSION  DosGetVersion's word (default 0x1400)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/doscalls.h"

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

bool read_recorded_buffer(unsigned char* buffer, std::size_t size) {
  const char* path = std::getenv("ZORVEL_REPLAY_BUFFER");
  if (path == nullptr) {
    return false;
  }
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  std::memset(buffer, 0, size);
  (void)std::fread(buffer, 1, size, file);  // a short file leaves the rest zero
  bool read_failed = std::ferror(file) != 0;
  (void)std::fclose(file);  // opened for reading: closing it cannot lose data
  return !read_failed;
}

}  // namespace

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = word_from_environment("ZORVEL_REPLAY_VERSION", default_version, 0);
  return 0;
}

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  if (!read_recorded_buffer(static_cast<unsigned char*>(buffer), size)) {
    return replay_failure;
  }
  return word_from_environment("ZORVEL_REPLAY_RESULT", 0, replay_failure);
}

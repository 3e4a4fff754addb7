#include "report/json_text.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr std::uint64_t nanoseconds_a_second = 1000000000;
constexpr std::uint64_t nanoseconds_a_millisecond = 1000000;

void append_escape(std::string& out, unsigned code) {
  char escape[8];
  (void)std::snprintf(escape, sizeof escape, "\\u%04x", code);
  out += escape;
}

}  // namespace

// A first form: the quotes, the backslash and the C0 controls and DEL
// escaped, every other byte as it is.
void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  for (char byte : bytes) {
    auto code = static_cast<unsigned char>(byte);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += byte;
    } else if (code < 0x20 || code == 0x7f) {
      append_escape(out, code);
    } else {
      out += byte;
    }
  }
  out += '"';
}

std::string utc_moment(std::uint64_t nanoseconds) {
  auto seconds = static_cast<std::time_t>(nanoseconds / nanoseconds_a_second);
  std::tm fields{};
  if (gmtime_r(&seconds, &fields) == nullptr) {
    return "";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lluZ",
                      fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                      fields.tm_min, fields.tm_sec,
                      static_cast<unsigned long long>(nanoseconds % nanoseconds_a_second /
                                                      nanoseconds_a_millisecond));
  return text;
}

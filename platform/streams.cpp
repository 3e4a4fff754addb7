#include "platform/streams.h"

#include "platform/descriptor_io.h"
#include "platform/locale_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t buffer_size = 1 << 16;

// What is buffered for each stream.
char output_buffer[buffer_size];
char error_buffer[buffer_size];

struct stream_state {
  int fd;
  char* buffer;
  std::size_t used;
  bool failed;
};

// The two streams, indexed by text_stream.
stream_state streams[2] = {{STDOUT_FILENO, output_buffer, 0, false},
                           {STDERR_FILENO, error_buffer, 0, false}};

// Where one formatted text is put together.
char format_scratch[1 << 16];

// What the bytes of names and paths become on a stream.
enum class name_form {
  as_written,     // every byte as it is
  code_page_437,  // each byte's code page 437 character, in UTF-8
  ascii,          // ASCII only
};

struct stream_rules {
  text_conventions conventions;
  bool crlf;
  text_charset charsets[2];  // by text_stream
  name_form names[2];        // by text_stream
};

bool is_utf8_terminal(int fd) {
  return isatty(fd) != 0 && user_charset() == locale_charset::utf8;
}

// An OS/2 name on a terminal shows as the characters OS/2 would have
// shown, as far as the locale has them, and never as a control.
name_form os2_names_on(int fd) {
  if (isatty(fd) == 0) {
    return name_form::as_written;
  }
  return user_charset() == locale_charset::utf8 ? name_form::code_page_437 : name_form::ascii;
}

stream_rules decide_rules(text_conventions conventions) {
  if (conventions == text_conventions::os2) {
    text_charset output =
        is_utf8_terminal(STDOUT_FILENO) ? text_charset::utf8 : text_charset::code_page_437;
    return {text_conventions::os2,
            true,
            {output, text_charset::code_page_437},
            {os2_names_on(STDOUT_FILENO), os2_names_on(STDERR_FILENO)}};
  }
  text_charset charset =
      user_charset() == locale_charset::utf8 ? text_charset::utf8 : text_charset::ascii;
  return {text_conventions::native,
          false,
          {charset, charset},
          {name_form::as_written, name_form::as_written}};
}

struct decided_rules {
  bool decided;
  stream_rules rules;
};

// The rules in force: native ones until the driver sets its layer's.
decided_rules in_force{};

const stream_rules& rules() {
  if (!in_force.decided) {
    in_force = {true, decide_rules(text_conventions::native)};
  }
  return in_force.rules;
}

// Code page 437's characters for the bytes 0x80 to 0xFF, as UTF-8.
const char* const code_page_437_high[128] = {
    // 0x80
    "\u00C7",
    "\u00FC",
    "\u00E9",
    "\u00E2",
    "\u00E4",
    "\u00E0",
    "\u00E5",
    "\u00E7",
    "\u00EA",
    "\u00EB",
    "\u00E8",
    "\u00EF",
    "\u00EE",
    "\u00EC",
    "\u00C4",
    "\u00C5",
    // 0x90
    "\u00C9",
    "\u00E6",
    "\u00C6",
    "\u00F4",
    "\u00F6",
    "\u00F2",
    "\u00FB",
    "\u00F9",
    "\u00FF",
    "\u00D6",
    "\u00DC",
    "\u00A2",
    "\u00A3",
    "\u00A5",
    "\u20A7",
    "\u0192",
    // 0xA0
    "\u00E1",
    "\u00ED",
    "\u00F3",
    "\u00FA",
    "\u00F1",
    "\u00D1",
    "\u00AA",
    "\u00BA",
    "\u00BF",
    "\u2310",
    "\u00AC",
    "\u00BD",
    "\u00BC",
    "\u00A1",
    "\u00AB",
    "\u00BB",
    // 0xB0
    "\u2591",
    "\u2592",
    "\u2593",
    "\u2502",
    "\u2524",
    "\u2561",
    "\u2562",
    "\u2556",
    "\u2555",
    "\u2563",
    "\u2551",
    "\u2557",
    "\u255D",
    "\u255C",
    "\u255B",
    "\u2510",
    // 0xC0
    "\u2514",
    "\u2534",
    "\u252C",
    "\u251C",
    "\u2500",
    "\u253C",
    "\u255E",
    "\u255F",
    "\u255A",
    "\u2554",
    "\u2569",
    "\u2566",
    "\u2560",
    "\u2550",
    "\u256C",
    "\u2567",
    // 0xD0
    "\u2568",
    "\u2564",
    "\u2565",
    "\u2559",
    "\u2558",
    "\u2552",
    "\u2553",
    "\u256B",
    "\u256A",
    "\u2518",
    "\u250C",
    "\u2588",
    "\u2584",
    "\u258C",
    "\u2590",
    "\u2580",
    // 0xE0
    "\u03B1",
    "\u00DF",
    "\u0393",
    "\u03C0",
    "\u03A3",
    "\u03C3",
    "\u00B5",
    "\u03C4",
    "\u03A6",
    "\u0398",
    "\u03A9",
    "\u03B4",
    "\u221E",
    "\u03C6",
    "\u03B5",
    "\u2229",
    // 0xF0
    "\u2261",
    "\u00B1",
    "\u2265",
    "\u2264",
    "\u2320",
    "\u2321",
    "\u00F7",
    "\u2248",
    "\u00B0",
    "\u2219",
    "\u00B7",
    "\u221A",
    "\u207F",
    "\u00B2",
    "\u25A0",
    "\u00A0",
};

// What one byte of a name becomes under `form` (not as_written), or
// nullptr where it stays as it is.
const char* name_byte_text(name_form form, unsigned char byte) {
  constexpr unsigned char first_printable = 0x20;
  constexpr unsigned char del = 0x7F;
  constexpr unsigned char first_high = 0x80;
  if (byte < first_printable || byte == del) {
    return "?";
  }
  if (byte < first_high) {
    return nullptr;
  }
  return form == name_form::code_page_437 ? code_page_437_high[byte - first_high] : "?";
}

// Hands `put` the shown form of a name, piece by piece: runs of bytes that
// stay, each byte a character, and the text of each byte that does not,
// one character (`put`'s third argument). No piece holds an LF.
template <typename Put>
void show_name(name_form form, const char* name, std::size_t length, Put put) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char* shown = name_byte_text(form, static_cast<unsigned char>(name[i]));
    if (shown != nullptr) {
      put(name + start, i - start, false);
      put(shown, std::strlen(shown), true);
      start = i + 1;
    }
  }
  put(name + start, length - start, false);
}

void flush(stream_state& s) {
  if (!s.failed && !write_all(s.fd, s.buffer, s.used)) {
    s.failed = true;
  }
  s.used = 0;
}

// Standard error is delivered before standard output, so on a shared
// terminal the banner and messages come before the listing they precede.
void flush_stream(text_stream stream) {
  if (stream == standard_output) {
    flush(streams[standard_error]);
  }
  flush(streams[stream]);
}

void put_raw(text_stream stream, const char* bytes, std::size_t length) {
  stream_state& s = streams[stream];
  if (length <= buffer_size - s.used) {  // what nearly every call writes: a line
    std::memcpy(s.buffer + s.used, bytes, length);
    s.used += length;
    return;
  }
  while (length > 0) {
    if (s.used == buffer_size) {
      flush_stream(stream);
    }
    std::size_t room = buffer_size - s.used;
    std::size_t part = length < room ? length : room;
    std::memcpy(s.buffer + s.used, bytes, part);
    s.used += part;
    bytes += part;
    length -= part;
  }
}

// Under OS/2's conventions each LF goes out as CR LF.
void put_text(text_stream stream, const char* bytes, std::size_t length) {
  if (!rules().crlf) {
    put_raw(stream, bytes, length);
    return;
  }
  while (length > 0) {
    const void* found = std::memchr(bytes, '\n', length);
    if (found == nullptr) {
      put_raw(stream, bytes, length);
      return;
    }
    std::size_t before = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
    put_raw(stream, bytes, before);
    put_raw(stream, "\r\n", 2);
    bytes += before + 1;
    length -= before + 1;
  }
}

}  // namespace

void stream_printf(text_stream stream, const char* own_format, ...) {
  va_list args;
  va_start(args, own_format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  int needed = std::vsnprintf(format_scratch, sizeof format_scratch, own_format, args);
  va_end(args);
  if (needed < 0) {
    return;
  }
  auto length = static_cast<std::size_t>(needed);
  if (length < sizeof format_scratch) {
    put_text(stream, format_scratch, length);
    return;
  }
  // Longer than any text of the program; formatted a second time in full.
  std::vector<char> large(length + 1);
  va_start(args, own_format);
  (void)std::vsnprintf(large.data(), large.size(), own_format, args);
  va_end(args);
  put_text(stream, large.data(), length);
}

void stream_write(text_stream stream, const char* own_text, std::size_t length) {
  put_text(stream, own_text, length);
}

void set_stream_conventions(text_conventions conventions) {
  in_force = {true, decide_rules(conventions)};
}

text_conventions stream_conventions() {
  return rules().conventions;
}

text_charset stream_charset(text_stream stream) {
  return rules().charsets[stream];
}

void stream_name(text_stream stream, const char* name) {
  name_form form = rules().names[stream];
  std::size_t length = std::strlen(name);
  if (form == name_form::as_written) {
    put_text(stream, name, length);
    return;
  }
  show_name(form, name, length, [stream](const char* bytes, std::size_t part, bool /*one*/) {
    put_raw(stream, bytes, part);
  });
}

std::size_t show_name_in(text_stream stream, const char* name, std::size_t length, char* out,
                         std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::size_t used = 0;
  bool full = false;
  // A run of bytes is cut between any two; one byte's text goes whole or
  // not at all.
  auto put = [&](const char* bytes, std::size_t part, bool one_character) {
    std::size_t room = full ? 0 : size - 1 - used;
    std::size_t taken = part <= room ? part : (one_character ? 0 : room);
    if (taken != 0) {  // an empty name may have no bytes to point at
      std::memcpy(out + used, bytes, taken);
    }
    used += taken;
    full = full || taken < part;
  };
  name_form form = rules().names[stream];
  if (form == name_form::as_written) {
    put(name, length, false);
  } else {
    show_name(form, name, length, put);
  }
  out[used] = '\0';
  return used;
}

bool flush_streams() {
  flush_stream(standard_output);
  return !streams[standard_output].failed;
}

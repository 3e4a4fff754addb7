#include "platform/streams.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

// Where one formatted text is put together before it is translated.
char format_scratch[1 << 16];

// Whether standard output gets the box characters of the program's own
// texts as UTF-8: decided once, at its first write.
enum class box_mode { undecided, code_page_437, utf8 };
box_mode output_box_mode = box_mode::undecided;

bool is_utf8_terminal(int fd) {
  if (isatty(fd) == 0) {
    return false;
  }
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    return false;
  }
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

bool translates_boxes(text_stream stream) {
  if (stream != standard_output) {
    return false;
  }
  if (output_box_mode == box_mode::undecided) {
    output_box_mode = is_utf8_terminal(STDOUT_FILENO) ? box_mode::utf8 : box_mode::code_page_437;
  }
  return output_box_mode == box_mode::utf8;
}

// The UTF-8 form of a code page 437 line-drawing byte, or nullptr.
const char* utf8_box(unsigned char byte) {
  switch (byte) {
    case 0xB3:
      return "\u2502";
    case 0xBF:
      return "\u2510";
    case 0xC0:
      return "\u2514";
    case 0xC3:
      return "\u251C";
    case 0xC4:
      return "\u2500";
    case 0xDA:
      return "\u250C";
    default:
      return nullptr;
  }
}

void write_all(stream_state& s, const char* bytes, std::size_t length) {
  while (length > 0 && !s.failed) {
    ssize_t written = ::write(s.fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      s.failed = true;
      break;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void flush(stream_state& s) {
  write_all(s, s.buffer, s.used);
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

// Text-stream rule: each LF goes out as CR LF.
void put_text(text_stream stream, const char* bytes, std::size_t length) {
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

void put_own_text(text_stream stream, const char* text, std::size_t length) {
  if (!translates_boxes(stream)) {
    put_text(stream, text, length);
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char* box = utf8_box(static_cast<unsigned char>(text[i]));
    if (box != nullptr) {
      put_text(stream, text + start, i - start);
      put_raw(stream, box, std::strlen(box));
      start = i + 1;
    }
  }
  put_text(stream, text + start, length - start);
}

// The program's formats are short; a translated one is built here.
char translated_scratch[1024];

// Each box byte becomes at most three bytes.
constexpr std::size_t utf8_growth = 3;

void translate_boxes(const char* own_format, char* out) {
  for (const char* p = own_format; *p != '\0'; ++p) {
    const char* box = utf8_box(static_cast<unsigned char>(*p));
    if (box != nullptr) {
      std::size_t length = std::strlen(box);
      std::memcpy(out, box, length);
      out += length;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
}

// The format with its box bytes in UTF-8, so that only the program's own
// text changes and formatted arguments pass untouched.
const char* translated_format(const char* own_format, std::vector<char>& overflow) {
  std::size_t worst = std::strlen(own_format) * utf8_growth + 1;
  char* out = translated_scratch;
  if (worst > sizeof translated_scratch) {
    overflow.resize(worst);
    out = overflow.data();
  }
  translate_boxes(own_format, out);
  return out;
}

}  // namespace

void stream_printf(text_stream stream, const char* own_format, ...) {
  // cppcheck-suppress variableScope ; `format` may point into it below
  std::vector<char> format_storage;
  const char* format = own_format;
  if (translates_boxes(stream)) {
    format = translated_format(own_format, format_storage);
  }
  va_list args;
  va_start(args, own_format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
  int needed = std::vsnprintf(format_scratch, sizeof format_scratch, format, args);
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
  (void)std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  put_text(stream, large.data(), length);
}

void stream_write(text_stream stream, const char* own_text, std::size_t length) {
  put_own_text(stream, own_text, length);
}

void fit_to_columns(const char* name, int columns, name_field& field) {
  (void)std::snprintf(field.text, sizeof field.text, "%-*.*s", columns, columns, name);
}

void flush_streams() {
  flush_stream(standard_output);
}

void stream_set_descriptor(text_stream stream, int fd) {
  streams[stream].fd = fd;
}

void end_program(int status) {
  flush_streams();
  if (streams[standard_output].failed) {
    static const char message[] = "Error: Unable to write output!\r\n";
    write_all(streams[standard_error], message, sizeof message - 1);
    status = 1;
  }
  std::exit(status);
}

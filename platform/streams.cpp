#include "platform/streams.h"

#include "platform/locale_text.h"

#include <unistd.h>

#include <cerrno>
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

// What the box bytes of the program's own texts become on a stream.
enum class box_form { code_page_437, utf8, ascii };

struct stream_rules {
  bool crlf;
  box_form boxes[2];  // by text_stream
  bool name_columns;  // a name column counts display columns, not bytes
};

bool is_utf8_terminal(int fd) {
  return isatty(fd) != 0 && user_charset() == locale_charset::utf8;
}

stream_rules decide_rules() {
  if (layer_text_conventions() == text_conventions::os2) {
    box_form output = is_utf8_terminal(STDOUT_FILENO) ? box_form::utf8 : box_form::code_page_437;
    return {true, {output, box_form::code_page_437}, false};
  }
  box_form boxes = user_charset() == locale_charset::utf8 ? box_form::utf8 : box_form::ascii;
  return {false, {boxes, boxes}, true};
}

// Decided at the first write, once.
const stream_rules& rules() {
  static const stream_rules decided = decide_rules();
  return decided;
}

// The form of a code page 437 line-drawing byte, or nullptr for any other
// byte and where the byte stays as it is.
const char* box_text(box_form form, unsigned char byte) {
  static const struct {
    unsigned char byte;
    const char* utf8;
    const char* ascii;
  } boxes[] = {{0xB3, "\u2502", "|"}, {0xBF, "\u2510", "+"}, {0xC0, "\u2514", "`"},
               {0xC3, "\u251C", "+"}, {0xC4, "\u2500", "-"}, {0xDA, "\u250C", "+"}};
  if (form == box_form::code_page_437) {
    return nullptr;
  }
  for (const auto& box : boxes) {
    if (box.byte == byte) {
      return form == box_form::utf8 ? box.utf8 : box.ascii;
    }
  }
  return nullptr;
}

bool translates_boxes(text_stream stream) {
  return rules().boxes[stream] != box_form::code_page_437;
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

void put_own_text(text_stream stream, const char* text, std::size_t length) {
  if (!translates_boxes(stream)) {
    put_text(stream, text, length);
    return;
  }
  box_form form = rules().boxes[stream];
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char* box = box_text(form, static_cast<unsigned char>(text[i]));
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

void translate_boxes(box_form form, const char* own_format, char* out) {
  for (const char* p = own_format; *p != '\0'; ++p) {
    const char* box = box_text(form, static_cast<unsigned char>(*p));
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

// The format with its box bytes translated, so that only the program's own
// text changes and formatted arguments pass untouched.
const char* translated_format(text_stream stream, const char* own_format,
                              std::vector<char>& overflow) {
  std::size_t worst = std::strlen(own_format) * utf8_growth + 1;
  char* out = translated_scratch;
  if (worst > sizeof translated_scratch) {
    overflow.resize(worst);
    out = overflow.data();
  }
  translate_boxes(rules().boxes[stream], own_format, out);
  return out;
}

}  // namespace

void stream_printf(text_stream stream, const char* own_format, ...) {
  // cppcheck-suppress variableScope ; `format` may point into it below
  std::vector<char> format_storage;
  const char* format = own_format;
  if (translates_boxes(stream)) {
    format = translated_format(stream, own_format, format_storage);
  }
  va_list args;
  va_start(args, own_format);
  // `format` is the checked `own_format` with its box bytes replaced, the
  // conversions untouched, so that arguments (names) are never translated.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized,clang-diagnostic-format-nonliteral)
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
  // NOLINTNEXTLINE(clang-diagnostic-format-nonliteral): the same format as above
  (void)std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  put_text(stream, large.data(), length);
}

void stream_write(text_stream stream, const char* own_text, std::size_t length) {
  put_own_text(stream, own_text, length);
}

void fit_to_columns(const char* name, int columns, name_field& field) {
  if (rules().name_columns) {
    fit_columns_in_locale(name, columns, field.text, sizeof field.text);
    return;
  }
  (void)std::snprintf(field.text, sizeof field.text, "%-*.*s", columns, columns, name);
}

void flush_streams() {
  flush_stream(standard_output);
}

void end_program(int status) {
  flush_streams();
  if (streams[standard_output].failed) {
    stream_printf(standard_error, "Error: Unable to write output!\n");
    flush(streams[standard_error]);
    status = 1;
  }
  std::exit(status);
}

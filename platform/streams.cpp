#include "platform/streams.h"

#include "platform/descriptor_io.h"
#include "platform/locale_text.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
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

// What the bytes of names and paths become on a stream.
enum class name_form {
  as_written,     // every byte as it is
  code_page_437,  // each byte's code page 437 character, in UTF-8
  ascii,          // ASCII only
};

struct stream_rules {
  text_conventions conventions;
  bool crlf;
  box_form boxes[2];   // by text_stream
  name_form names[2];  // by text_stream
  bool name_columns;   // a name column counts display columns, not bytes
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
    box_form output = is_utf8_terminal(STDOUT_FILENO) ? box_form::utf8 : box_form::code_page_437;
    return {text_conventions::os2,
            true,
            {output, box_form::code_page_437},
            {os2_names_on(STDOUT_FILENO), os2_names_on(STDERR_FILENO)},
            false};
  }
  box_form boxes = user_charset() == locale_charset::utf8 ? box_form::utf8 : box_form::ascii;
  return {text_conventions::native,
          false,
          {boxes, boxes},
          {name_form::as_written, name_form::as_written},
          true};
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

// What each byte of the program's own texts becomes under a box form:
// the form of a code page 437 line-drawing byte, nullptr for any other
// byte. Made once for each form.
using box_table = std::array<const char*, 256>;

box_table make_box_table(box_form form) {
  static const struct {
    unsigned char byte;
    const char* ascii;
  } boxes[] = {{0xB3, "|"}, {0xBF, "+"}, {0xC0, "`"}, {0xC3, "+"}, {0xC4, "-"}, {0xDA, "+"}};
  box_table table{};
  if (form != box_form::code_page_437) {
    for (const auto& box : boxes) {
      table[box.byte] = form == box_form::utf8 ? code_page_437_high[box.byte - 0x80] : box.ascii;
    }
  }
  return table;
}

const box_table& box_table_for(box_form form) {
  static const box_table tables[] = {make_box_table(box_form::code_page_437),
                                     make_box_table(box_form::utf8),
                                     make_box_table(box_form::ascii)};
  return tables[static_cast<int>(form)];
}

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
// stay, and the text of each byte that does not. No piece holds an LF.
template <typename Put>
void show_name(name_form form, const char* name, std::size_t length, Put put) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char* shown = name_byte_text(form, static_cast<unsigned char>(name[i]));
    if (shown != nullptr) {
      put(name + start, i - start);
      put(shown, std::strlen(shown));
      start = i + 1;
    }
  }
  put(name + start, length - start);
}

bool translates_boxes(text_stream stream) {
  return rules().boxes[stream] != box_form::code_page_437;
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
  const box_table& table = box_table_for(rules().boxes[stream]);
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char* box = table[static_cast<unsigned char>(text[i])];
    if (box != nullptr) {
      put_text(stream, text + start, i - start);
      put_raw(stream, box, std::strlen(box));
      start = i + 1;
    }
  }
  put_text(stream, text + start, length - start);
}

// Each box byte becomes at most three bytes.
constexpr std::size_t utf8_growth = 3;

void translate_boxes(box_form form, const char* own_format, char* out) {
  const box_table& table = box_table_for(form);
  for (const char* p = own_format; *p != '\0'; ++p) {
    const char* box = table[static_cast<unsigned char>(*p)];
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

// Formats already translated, in room of their own: the messages that say
// memory ran out are written through here, so nothing here allocates.
// stream_printf takes only string literals, whose text never changes, so
// a format is known by its address and translated once for each form; two
// formats that meet in a slot take turns.
constexpr std::size_t translated_slot_room = 256;
struct translated_format_slot {
  const char* own_format;
  box_form form;
  char text[translated_slot_room];
};
constexpr int translated_slot_bits = 6;
translated_format_slot translated_formats[std::size_t{1} << translated_slot_bits];

// A slot for each address, spread by Fibonacci hashing.
std::size_t slot_of(const char* own_format) {
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15U;
  auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(own_format));
  return static_cast<std::size_t>((address * golden) >> (64 - translated_slot_bits));
}

// A format too long for a slot is translated here at each use.
char translated_scratch[1024];

// The format with its box bytes translated, so that only the program's own
// text changes and formatted arguments pass untouched.
const char* translated_format(text_stream stream, const char* own_format,
                              std::vector<char>& overflow) {
  box_form form = rules().boxes[stream];
  std::size_t worst = std::strlen(own_format) * utf8_growth + 1;
  if (worst <= translated_slot_room) {
    translated_format_slot& slot = translated_formats[slot_of(own_format)];
    if (slot.own_format != own_format || slot.form != form) {
      slot.own_format = own_format;
      slot.form = form;
      translate_boxes(form, own_format, slot.text);
    }
    return slot.text;
  }
  char* out = translated_scratch;
  if (worst > sizeof translated_scratch) {
    overflow.resize(worst);
    out = overflow.data();
  }
  translate_boxes(form, own_format, out);
  return out;
}

}  // namespace

// `format` is the checked `own_format` with its box bytes replaced, which
// clang cannot see through: it would call the format a non-literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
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
#pragma GCC diagnostic pop

void stream_write(text_stream stream, const char* own_text, std::size_t length) {
  put_own_text(stream, own_text, length);
}

void set_stream_conventions(text_conventions conventions) {
  in_force = {true, decide_rules(conventions)};
}

text_conventions stream_conventions() {
  return rules().conventions;
}

void stream_name(text_stream stream, const char* name) {
  name_form form = rules().names[stream];
  std::size_t length = std::strlen(name);
  if (form == name_form::as_written) {
    put_text(stream, name, length);
    return;
  }
  show_name(form, name, length,
            [stream](const char* bytes, std::size_t part) { put_raw(stream, bytes, part); });
}

void fit_to_columns(const char* name, std::size_t width, int columns, name_field& field) {
  if (rules().name_columns) {
    auto room = static_cast<std::size_t>(columns);
    std::size_t length = std::strlen(name);
    if (width <= room && length + (room - width) < sizeof field.text) {
      std::memcpy(field.text, name, length);
      std::memset(field.text + length, ' ', room - width);
      field.text[length + room - width] = '\0';
      return;
    }
    fit_columns_in_locale(name, columns, field.text, sizeof field.text);
    return;
  }
  name_form form = rules().names[standard_output];
  if (form == name_form::as_written) {
    (void)std::snprintf(field.text, sizeof field.text, "%-*.*s", columns, columns, name);
    return;
  }
  // A column per byte: each byte shows as one character.
  char cut[sizeof field.text];
  (void)std::snprintf(cut, sizeof cut, "%-*.*s", columns, columns, name);
  std::size_t used = 0;
  bool full = false;
  show_name(form, cut, std::strlen(cut), [&](const char* bytes, std::size_t part) {
    full = full || used + part >= sizeof field.text;
    if (!full) {
      std::memcpy(field.text + used, bytes, part);
      used += part;
    }
  });
  field.text[used] = '\0';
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

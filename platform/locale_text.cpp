#include "platform/locale_text.h"

#include <langinfo.h>
#include <wchar.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

constexpr char unprintable = '?';

// One character read from the front of a name: its bytes and its code,
// or length 0 for a byte that starts no valid character.
struct decoded {
  std::size_t length;
  wchar_t code;
};

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
decoded decode_utf8(const unsigned char* at, std::size_t left) {
  unsigned char lead = at[0];
  if (lead < 0x80) {
    return {1, static_cast<wchar_t>(lead)};
  }
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1FU, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0FU, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07U, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (length > left) {
    return {0, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((at[k] & 0xC0U) != 0x80U) {
      return {0, 0};
    }
    code = (code << 6) | (at[k] & 0x3FU);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0, 0};
  }
  return {length, static_cast<wchar_t>(code)};
}

decoded decode_in_locale(const unsigned char* at, std::size_t left) {
  switch (user_charset()) {
    case locale_charset::utf8:
      return decode_utf8(at, left);
    case locale_charset::ascii:
      return at[0] < 0x80 ? decoded{1, static_cast<wchar_t>(at[0])} : decoded{0, 0};
    case locale_charset::other:
      break;
  }
  std::mbstate_t state{};
  wchar_t code = 0;
  std::size_t length = std::mbrtowc(&code, reinterpret_cast<const char*>(at), left, &state);
  if (length == 0) {
    return {1, 0};  // a NUL byte, which iswprint refuses
  }
  if (length > left) {  // (size_t)-1 or -2: invalid or cut short
    return {0, 0};
  }
  return {length, code};
}

// The length of the run of printable ASCII (0x20 to 0x7E) at the front of
// a name, where that run needs no decoding: in UTF-8 and in ASCII every
// byte below 0x80 is a character of its own, printable and one column
// wide. In other character sets (BIG5, GB18030) a byte below 0x80 can be
// the second byte of a character, so they always decode.
std::size_t printable_ascii_run(const unsigned char* at, std::size_t left);

}  // namespace

locale_charset user_charset() {
  static const locale_charset charset = [] {
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
      return locale_charset::ascii;
    }
    const char* codeset = nl_langinfo(CODESET);
    if (std::strcmp(codeset, "UTF-8") == 0) {
      return locale_charset::utf8;
    }
    if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
      return locale_charset::ascii;
    }
    return locale_charset::other;
  }();
  return charset;
}

namespace {

std::size_t printable_ascii_run(const unsigned char* at, std::size_t left) {
  if (user_charset() == locale_charset::other) {
    return 0;
  }
  std::size_t run = 0;
  while (run < left && at[run] >= 0x20 && at[run] < 0x7F) {
    ++run;
  }
  return run;
}

}  // namespace

std::size_t make_printable(const char* name, std::size_t length, char* out) {
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  std::size_t used = 0;
  while (length > 0) {
    if (std::size_t run = printable_ascii_run(at, length); run > 0) {
      std::memcpy(out + used, at, run);
      used += run;
      at += run;
      length -= run;
      continue;
    }
    decoded c = decode_in_locale(at, length);
    if (c.length == 0 || std::iswprint(static_cast<std::wint_t>(c.code)) == 0) {
      out[used++] = unprintable;
      std::size_t skipped = c.length == 0 ? 1 : c.length;
      at += skipped;
      length -= skipped;
      continue;
    }
    std::memcpy(out + used, at, c.length);
    used += c.length;
    at += c.length;
    length -= c.length;
  }
  out[used] = '\0';
  return used;
}

void fit_columns_in_locale(const char* name, int columns, char* out, std::size_t size) {
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  std::size_t left = std::strlen(name);
  std::size_t used = 0;
  int taken = 0;
  while (left > 0) {
    // A run of one-column characters fits whole while the padding after
    // the last column does.
    auto free_columns = static_cast<std::size_t>(columns - taken);
    std::size_t run = std::min(printable_ascii_run(at, left), free_columns);
    if (run > 0 && used + free_columns + 1 <= size) {
      std::memcpy(out + used, at, run);
      used += run;
      taken += static_cast<int>(run);
      at += run;
      left -= run;
      continue;
    }
    decoded c = decode_in_locale(at, left);
    std::size_t length = c.length == 0 ? 1 : c.length;
    int width = c.length == 0 ? 1 : wcwidth(c.code);
    width = width < 0 ? 1 : width;
    if (taken + width > columns) {
      break;  // a wide character that would straddle the edge is left out
    }
    // Room for this character, the padding after it and the NUL.
    auto padding = static_cast<std::size_t>(columns - taken - width);
    std::size_t shown = c.length == 0 ? 1 : length;
    if (used + shown + padding + 1 > size) {
      break;
    }
    if (c.length == 0) {
      out[used] = '?';
    } else {
      std::memcpy(out + used, at, length);
    }
    used += shown;
    taken += width;
    at += length;
    left -= length;
  }
  while (taken < columns && used + 1 < size) {
    out[used++] = ' ';
    ++taken;
  }
  out[used] = '\0';
}

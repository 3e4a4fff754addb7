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

struct code_range {
  std::uint32_t first;
  std::uint32_t last;
};

// General category Cf together with Default_Ignorable_Code_Point, as
// Unicode 15.0.0 has them (extracted/DerivedGeneralCategory.txt and
// DerivedCoreProperties.txt), merged into ranges in ascending order. The
// ignorable ranges hold unassigned code points too, which are ignorable
// by that definition. glibc counts most of these as printable.
constexpr code_range format_or_ignorable[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero width space, non-joiner, joiner; LRM, RLM
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated formats
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // unassigned, interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol formats
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement, unassigned
};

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

// Whether a character read from a name is shown as it is: a valid
// character the locale can print that is neither a format character nor
// ignorable (glibc's wide characters are Unicode's in every locale).
bool shows_as_is(decoded c) {
  return c.length != 0 && std::iswprint(static_cast<std::wint_t>(c.code)) != 0 &&
         !is_format_or_ignorable(static_cast<std::uint32_t>(c.code));
}

// glibc loads the module that converts the locale's characters (for
// example gconv/ISO8859-1.so) at the first conversion, and keeps it with
// the locale: one conversion of a byte above 0x7F loads it now. iswprint
// and wcwidth read the tables setlocale has already mapped. Anything else
// that converts (newlocale, iconv) would need a priming of its own here.
void load_conversion() {
  std::mbstate_t state{};
  wchar_t code = 0;
  (void)std::mbrtowc(&code, "\xA4", 1, &state);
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
    load_conversion();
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

void prepare_locale_text() {
  (void)user_charset();
}

const char format_or_ignorable_unicode_version[] = "15.0.0";

bool is_format_or_ignorable(std::uint32_t code) {
  for (const code_range& range : format_or_ignorable) {
    if (code < range.first) {
      return false;
    }
    if (code <= range.last) {
      return true;
    }
  }
  return false;
}

namespace {

// Whether any of the eight bytes of `word` is outside 0x20 to 0x7E. A
// byte below 0x20 borrows into its top bit when 0x20 is taken from it,
// where its own top bit is clear; a byte above 0x7E has its top bit set,
// or gets it when 1 is added to it (no byte of 0x7F or below carries).
bool any_unprintable_ascii(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t tops = 0x8080808080808080ULL;
  std::uint64_t below = (word - ones * 0x20) & ~word & tops;
  std::uint64_t above = ((word + ones) | word) & tops;
  return (below | above) != 0;
}

std::size_t printable_ascii_run(const unsigned char* at, std::size_t left) {
  if (user_charset() == locale_charset::other) {
    return 0;
  }
  // Names and paths are mostly printable ASCII: eight bytes at a time up
  // to the first word that holds another byte, then byte by byte.
  std::size_t run = 0;
  constexpr std::size_t word_size = sizeof(std::uint64_t);
  for (std::uint64_t word = 0; left - run >= word_size; run += word_size) {
    std::memcpy(&word, at + run, word_size);
    if (any_unprintable_ascii(word)) {
      break;
    }
  }
  while (run < left && at[run] >= 0x20 && at[run] < 0x7F) {
    ++run;
  }
  return run;
}

// The columns a character that shows as it is takes; one for what wcwidth
// cannot tell.
int columns_of(decoded c) {
  int width = wcwidth(c.code);
  return width < 0 ? 1 : width;
}

}  // namespace

printable_text make_printable(const char* name, std::size_t length, char* out) {
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  printable_text made{0, 0};
  while (length > 0) {
    if (std::size_t run = printable_ascii_run(at, length); run > 0) {
      std::memcpy(out + made.length, at, run);
      made.length += run;
      made.columns += run;
      at += run;
      length -= run;
      continue;
    }
    decoded c = decode_in_locale(at, length);
    if (!shows_as_is(c)) {
      out[made.length++] = unprintable;
      ++made.columns;
      std::size_t skipped = c.length == 0 ? 1 : c.length;
      at += skipped;
      length -= skipped;
      continue;
    }
    std::memcpy(out + made.length, at, c.length);
    made.length += c.length;
    made.columns += static_cast<std::size_t>(columns_of(c));
    at += c.length;
    length -= c.length;
  }
  out[made.length] = '\0';
  return made;
}

std::string printable_copy(std::string_view name) {
  std::string shown(name.size() + 1, '\0');
  shown.resize(make_printable(name.data(), name.size(), shown.data()).length);
  return shown;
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
    bool as_is = shows_as_is(c);
    int width = as_is ? columns_of(c) : 1;
    if (taken + width > columns) {
      break;  // a wide character that would straddle the edge is left out
    }
    // Room for this character, the padding after it and the NUL.
    auto padding = static_cast<std::size_t>(columns - taken - width);
    std::size_t shown = as_is ? length : 1;
    if (used + shown + padding + 1 > size) {
      break;
    }
    if (as_is) {
      std::memcpy(out + used, at, length);
    } else {
      out[used] = unprintable;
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

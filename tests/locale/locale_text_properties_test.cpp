// make_printable and fit_columns_in_locale on thousands of names, random
// and chosen, in C.UTF-8: what each promises, checked against the C
// library's own reading of the text (mbrtowc, iswprint, wcwidth).
#include <gtest/gtest.h>
#include <langinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale_text.h"

namespace {

// user_charset reads the locale the environment names once, at its first
// call: the whole test program reads C.UTF-8 from the start, whatever
// the host's locale, and its children still get the host's environment.
class utf8_locale : public testing::Environment {
 public:
  void SetUp() override {
    const char* before = std::getenv("LC_ALL");
    std::string saved = before == nullptr ? "" : before;
    setenv("LC_ALL", "C.UTF-8", 1);
    prepare_locale_text();
    if (before == nullptr) {
      unsetenv("LC_ALL");
    } else {
      setenv("LC_ALL", saved.c_str(), 1);
    }
  }
};
[[maybe_unused]] testing::Environment* const in_utf8 =
    testing::AddGlobalTestEnvironment(new utf8_locale);

// One character at the front of a text as the C library reads it; length
// 0 for a byte that starts no valid character. glibc's UTF-8 also takes
// the five- and six-byte forms and codes above U+10FFFF, which Unicode
// does not have.
struct character {
  std::size_t length;
  wchar_t code;
};

character first_character(std::string_view text) {
  std::mbstate_t state{};
  wchar_t code = 0;
  std::size_t length = std::mbrtowc(&code, text.data(), text.size(), &state);
  if (length == 0) {
    return {1, L'\0'};
  }
  if (length > text.size() || static_cast<std::uint32_t>(code) > 0x10FFFF) {
    return {0, 0};
  }
  return {length, code};
}

bool shows_as_is(character c) {
  return c.length != 0 && std::iswprint(static_cast<std::wint_t>(c.code)) != 0 &&
         !is_format_or_ignorable(static_cast<std::uint32_t>(c.code));
}

// The characters of a valid text; false when a byte belongs to none.
bool split(std::string_view text, std::vector<character>& characters) {
  characters.clear();
  while (!text.empty()) {
    character c = first_character(text);
    if (c.length == 0) {
      return false;
    }
    characters.push_back(c);
    text.remove_prefix(c.length);
  }
  return true;
}

// What make_printable should give: each character the locale shows kept,
// each other character and each stray byte one '?'.
std::string printable_by_libc(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    character c = first_character(name);
    if (shows_as_is(c)) {
      out.append(name.substr(0, c.length));
    } else {
      out += '?';
    }
    name.remove_prefix(c.length == 0 ? 1 : c.length);
  }
  return out;
}

int width_of(const std::vector<character>& characters) {
  std::wstring wide;
  for (character c : characters) {
    wide += c.code;
  }
  return wcswidth(wide.c_str(), wide.size());
}

std::string encode_utf8(std::uint32_t code) {
  std::string out;
  auto put = [&out](std::uint32_t byte) { out += static_cast<char>(byte); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | code >> 6), put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | code >> 12), put(0x80 | (code >> 6 & 0x3F)), put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | code >> 18), put(0x80 | (code >> 12 & 0x3F)), put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  }
  return out;
}

// Sequences that have gone wrong in decoders, and characters whose width
// or visibility is not that of a letter.
const std::vector<std::string> tricky = {
    "\xC3\xA9",                  // é, two bytes, one column
    "\xE4\xB8\x80",              // U+4E00, two columns
    "\xF0\x9F\x98\x80",          // U+1F600, four bytes, two columns
    "\xCC\x81",                  // U+0301 combining acute accent, no column
    "\xE2\x80\x8B",              // U+200B zero width space
    "\xE2\x80\xAE",              // U+202E right-to-left override
    "\xEF\xBB\xBF",              // U+FEFF
    "\xC2\xAD",                  // U+00AD soft hyphen
    "\xF3\xA0\x80\x81",          // U+E0001 language tag
    "\xEF\xBF\xBD",              // U+FFFD
    "\xF4\x8F\xBF\xBF",          // U+10FFFF, the last code point
    "\xEE\x80\x80",              // U+E000, private use
    "\xCD\xB8",                  // U+0378, unassigned
    std::string(1, '\0'),        // NUL
    "\x01",                      // C0 controls
    "\t",                        //
    "\x1B[31m",                  //
    "\x7F",                      // DEL
    "\xC2\x80",                  // U+0080, a C1 control
    "\xC2\x9B",                  // U+009B, the C1 control sequence introducer
    "\xC0\x80",                  // overlong NUL
    "\xC1\xBF",                  // overlong U+007F
    "\xE0\x80\x80",              // overlong, three bytes
    "\xE0\x9F\xBF",              // overlong U+07FF
    "\xF0\x8F\xBF\xBF",          // overlong U+FFFF
    "\xED\xA0\x80",              // surrogate U+D800
    "\xED\xBF\xBF",              // surrogate U+DFFF
    "\xF4\x90\x80\x80",          // U+110000
    "\xF5\x80\x80\x80",          // a lead byte past U+10FFFF
    "\xF8\x88\x80\x80\x80",      // five bytes
    "\xFC\x84\x80\x80\x80\x80",  // six bytes
    "\x80",                      // stray continuation bytes
    "\xBF\xBF",                  //
    "\xFE",                      //
    "\xFF",                      //
    "\xC3",                      // cut short
    "\xE4\xB8",                  //
    "\xF0\x9F\x98",              //
    "\xE4\x41",                  // a lead byte and no continuation
    "?",                         // what make_printable writes
    " ",                         //
};

// Chosen names: each tricky sequence alone, between letters, and about
// the 24th to 26th columns; long runs; wide characters astride the edge;
// a pile of combining marks.
std::vector<std::string> chosen_names() {
  std::vector<std::string> names = {"", std::string(200, 'a'), std::string(24, 'b'),
                                    std::string(25, 'c'), std::string(26, 'd')};
  for (const std::string& piece : tricky) {
    for (const std::string& before : {std::string(), std::string("ab"), std::string(23, 'x'),
                                      std::string(24, 'x'), std::string(25, 'x')}) {
      names.push_back(before + piece);
      names.push_back(before + piece + "yz");
    }
  }
  std::string wide;
  std::string marks = "a";
  for (int i = 0; i < 60; ++i) {
    wide += "\xE4\xB8\x80";
    marks += "\xCC\x81";
  }
  names.push_back(wide);
  names.push_back(marks + "bc");
  names.push_back(
      "\xCC\x81\xCC\x81"
      "a");
  return names;
}

// Random names: tricky sequences, random bytes, random code points (the
// surrogates among them) and runs of letters, at times cut at a random
// byte, from a fixed seed.
std::vector<std::string> random_names(int count) {
  std::mt19937 random(20240611);
  auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name;
    for (std::size_t pieces = below(12); pieces > 0; --pieces) {
      switch (below(5)) {
        case 0:
        case 1:
          name += tricky[below(tricky.size())];
          break;
        case 2:
          name += static_cast<char>(below(256));
          break;
        case 3:
          name += encode_utf8(static_cast<std::uint32_t>(below(below(2) == 0 ? 0x3000 : 0x110000)));
          break;
        default:
          name +=
              std::string(1 + below(below(4) == 0 ? 40 : 4), static_cast<char>('a' + below(26)));
      }
    }
    if (below(4) == 0 && !name.empty()) {
      name.resize(below(name.size()));
    }
    names.push_back(name);
  }
  return names;
}

std::string shown(std::string_view bytes) {
  std::string out = "\"";
  for (char byte : bytes) {
    auto b = static_cast<unsigned char>(byte);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
      out += byte;
    } else {
      constexpr char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out + "\"";
}

// A buffer with guard bytes after the part a function may write. 0xFF is
// in no UTF-8 text, so no result ends in one.
constexpr std::size_t guard = 16;
constexpr char untouched = '\xFF';

bool guard_intact(const std::vector<char>& buffer, std::size_t size) {
  for (std::size_t i = size; i < buffer.size(); ++i) {
    if (buffer[i] != untouched) {
      return false;
    }
  }
  return true;
}

// The first property `fit` breaks for `name`, or "" when it keeps them
// all; for a printable name all of them, for any other the ones that hold
// whatever becomes of its unprintable characters.
std::string check_fit(const std::string& name, bool printable, int columns, std::size_t size) {
  std::vector<char> buffer(size + guard, untouched);
  fit_columns_in_locale(name.c_str(), columns, buffer.data(), size);
  if (!guard_intact(buffer, size) || std::memchr(buffer.data(), '\0', size) == nullptr) {
    return "writes past its buffer";
  }
  std::string out(buffer.data());
  std::vector<character> characters;
  if (!split(out, characters)) {
    return "is not valid UTF-8: " + shown(out);
  }
  if (!printable) {
    return "";
  }
  int width = width_of(characters);
  if (width < 0 || width > columns) {
    return "is " + std::to_string(width) + " columns wide: " + shown(out);
  }
  if (width != columns && out.size() != size - 1) {
    return "is padded neither to its columns nor to the end of its buffer: " + shown(out);
  }
  // The longest start of the name it shares, which the rest must pad.
  std::vector<character> own;
  if (!split(name, own)) {
    return "was given a name that is not valid UTF-8";
  }
  std::size_t kept = 0;
  int kept_width = 0;
  std::size_t next = 0;
  for (; next < own.size(); ++next) {
    std::size_t length = own[next].length;
    if (kept + length > out.size() || name.compare(kept, length, out, kept, length) != 0) {
      break;
    }
    kept += length;
    kept_width += wcwidth(own[next].code);
  }
  if (out.find_first_not_of(' ', kept) != std::string::npos) {
    return "is not a start of the name and spaces: " + shown(out);
  }
  // The next character fits when it, the padding after it and the NUL do.
  if (next < own.size()) {
    int after = kept_width + wcwidth(own[next].code);
    if (after <= columns && kept + own[next].length + (columns - after) + 1 <= size) {
      return "leaves out a character that fits: " + shown(out);
    }
  }
  // Where the buffer holds the whole fit the field is exactly that wide.
  std::size_t needed = 0;
  int needed_width = 0;
  for (character c : own) {
    if (needed_width + wcwidth(c.code) > columns) {
      break;
    }
    needed += c.length;
    needed_width += wcwidth(c.code);
  }
  needed += static_cast<std::size_t>(columns - needed_width);
  if (size > needed && width != columns) {
    return "is not " + std::to_string(columns) + " columns wide: " + shown(out);
  }
  return "";
}

// The first property make_printable breaks for `name`; its result in
// `out`.
std::string check_printable(const std::string& name, std::string& out) {
  // Continuation bytes after the name, which a character cut short at its
  // end must not take.
  std::string followed = name + "\x80\x80\x80";
  std::vector<char> buffer(name.size() + 1 + guard, untouched);
  printable_text made = make_printable(followed.data(), name.size(), buffer.data());
  std::size_t length = made.length;
  if (length > name.size() || !guard_intact(buffer, name.size() + 1)) {
    return "is longer than the name";
  }
  if (buffer[length] != '\0' || std::strlen(buffer.data()) != length) {
    return "is not a NUL-terminated text of the length it returns";
  }
  out.assign(buffer.data(), length);
  std::vector<character> characters;
  if (!split(out, characters)) {
    return "is not valid UTF-8: " + shown(out);
  }
  for (character c : characters) {
    if (!shows_as_is(c)) {
      return "holds a character that does not show as it is: " + shown(out);
    }
  }
  if (static_cast<int>(made.columns) != width_of(characters)) {
    return "takes " + std::to_string(width_of(characters)) + " columns, not the " +
           std::to_string(made.columns) + " it returns: " + shown(out);
  }
  if (out != printable_by_libc(name)) {
    return "is " + shown(out) + ", not " + shown(printable_by_libc(name));
  }
  std::vector<char> again(length + 1 + guard, untouched);
  if (make_printable(out.data(), length, again.data()).length != length || out != again.data()) {
    return "changes when made printable again: " + shown(again.data());
  }
  return "";
}

// Runs of printable ASCII are taken eight bytes at a time: every byte
// value, at every place in and around a word, stays exactly when it is
// printable ASCII, and otherwise shows as one '?' (a byte of 0x80 and
// above alone is no character in UTF-8).
TEST(locale_text, each_byte_in_a_run_of_letters_stays_or_shows_as_a_question_mark) {
  for (int byte = 1; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string name(17, 'a');
      name[at] = static_cast<char>(byte);
      std::string expected = name;
      if (byte < 0x20 || byte > 0x7E) {
        expected[at] = '?';
      }
      std::string out(name.size() + 1, '\0');
      printable_text made = make_printable(name.data(), name.size(), out.data());
      out.resize(made.length);
      ASSERT_EQ(out, expected) << "byte " << byte << " at " << at;
      ASSERT_EQ(made.columns, name.size());
    }
  }
}

TEST(locale_text, keeps_its_promises_on_random_and_chosen_names) {
  ASSERT_EQ(user_charset(), locale_charset::utf8);
  ASSERT_STREQ(nl_langinfo(CODESET), "UTF-8");
  std::vector<std::string> names = chosen_names();
  for (std::string& name : random_names(4000)) {
    names.push_back(std::move(name));
  }
  const int columns_table[] = {0, 1, 2, 24, 25, 26, 100};
  const std::size_t sizes[] = {1, 2, 8, 26, 27, 128, 1024};
  int failures = 0;
  int checks = 0;
  auto report = [&](const std::string& problem, const std::string& what, const std::string& name) {
    ++checks;
    if (!problem.empty() && ++failures <= 20) {
      ADD_FAILURE() << what << " of " << shown(name) << " " << problem;
    }
  };
  for (const std::string& name : names) {
    std::string printable;
    report(check_printable(name, printable), "make_printable", name);
    for (int columns : columns_table) {
      for (std::size_t size : sizes) {
        std::string where =
            " in " + std::to_string(columns) + " columns, size " + std::to_string(size);
        report(check_fit(printable, true, columns, size), "fit_columns_in_locale" + where,
               printable);
        report(check_fit(name, false, columns, size), "fit_columns_in_locale" + where, name);
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << checks << " checks on " << names.size() << " names";
}

}  // namespace

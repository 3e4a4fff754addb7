#include "report/json_text.h"

#include <cstdio>
#include <cstring>

#include "platform/locale_text.h"

namespace {

constexpr std::uint64_t nanoseconds_a_second = 1000000000;
constexpr std::uint64_t nanoseconds_a_millisecond = 1000000;
constexpr std::uint64_t seconds_a_day = 86400;

// U+FFFD, as UTF-8: what each maximal ill-formed part of the bytes becomes.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Whether any of the eight bytes of `word` needs more than a copy: below
// 0x20, 0x7F or above, '"' (0x22) or '\' (0x5C). A byte below 0x20 borrows
// into its top bit when 0x20 is taken from it; a byte above 0x7E has its
// top bit set, or gets it when 1 is added to it; a byte equal to `c` is 0
// after the xor, and 0 borrows into its top bit when 1 is taken from it.
// The borrows and carries of a byte that needs more can mark a byte beyond
// it too, which only ends the run earlier: the bytes are then read one by
// one.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t tops = 0x8080808080808080ULL;

constexpr std::uint64_t zero_bytes(std::uint64_t word) {
  return (word - ones) & ~word & tops;
}

constexpr bool any_needs_escape(std::uint64_t word) {
  std::uint64_t below = (word - ones * 0x20) & ~word & tops;
  std::uint64_t above = ((word + ones) | word) & tops;
  std::uint64_t quote = zero_bytes(word ^ (ones * '"'));
  std::uint64_t backslash = zero_bytes(word ^ (ones * '\\'));
  return (below | above | quote | backslash) != 0;
}

constexpr bool copies_as_is(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

// The length of the run of bytes at the front of `bytes` that are copied
// as they are: names, paths and arguments are mostly such bytes, eight at
// a time up to the first word that holds another, then one by one.
std::size_t plain_ascii_run(const unsigned char* at, std::size_t left) {
  std::size_t run = 0;
  constexpr std::size_t word_size = sizeof(std::uint64_t);
  for (std::uint64_t word = 0; left - run >= word_size; run += word_size) {
    std::memcpy(&word, at + run, word_size);
    if (any_needs_escape(word)) {
      break;
    }
  }
  while (run < left && copies_as_is(at[run])) {
    ++run;
  }
  return run;
}

char* write_escape_unit(char* at, std::uint32_t unit) {
  constexpr char digits[] = "0123456789abcdef";
  at[0] = '\\';
  at[1] = 'u';
  at[2] = digits[(unit >> 12) & 0xFU];
  at[3] = digits[(unit >> 8) & 0xFU];
  at[4] = digits[(unit >> 4) & 0xFU];
  at[5] = digits[unit & 0xFU];
  return at + 6;
}

// A character above U+FFFF is escaped as JSON writes it: a surrogate pair.
char* write_escape(char* at, std::uint32_t code) {
  if (code < 0x10000) {
    return write_escape_unit(at, code);
  }
  std::uint32_t above = code - 0x10000;
  at = write_escape_unit(at, 0xD800 + (above >> 10));
  return write_escape_unit(at, 0xDC00 + (above & 0x3FFU));
}

char* write_bytes(char* at, const void* bytes, std::size_t length) {
  std::memcpy(at, bytes, length);
  return at + length;
}

// Characters that would act on a terminal, end a line where JavaScript
// reads one (U+2028, U+2029), or hide, reorder or disguise the text
// around them.
bool must_be_escaped(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         is_format_or_ignorable(code);
}

// One step of the reading of UTF-8: a character and its bytes, or, where
// `valid` is false, the maximal ill-formed part that starts here (its
// bytes; at least one).
struct utf8_step {
  std::size_t length;
  std::uint32_t code;
  bool valid;
};

// The range that the second byte of a well-formed sequence takes after
// `lead`; the third and fourth bytes take 80..BF. This is the table of
// well-formed byte sequences of the Unicode Standard (chapter 3): it
// leaves out the overlong forms, the surrogates and what lies above
// U+10FFFF, so that the first byte outside it ends the ill-formed part.
struct second_byte_range {
  unsigned char low;
  unsigned char high;
};

constexpr second_byte_range second_byte_after(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

constexpr std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;  // a continuation byte, C0, C1 or F5..FF: never a first byte
}

utf8_step read_utf8(const unsigned char* at, std::size_t left) {
  unsigned char lead = at[0];
  std::size_t length = sequence_length(lead);
  if (length == 0) {
    return {1, 0, false};
  }
  if (length == 1) {
    return {1, lead, true};
  }
  constexpr unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
  std::uint32_t code = lead & lead_bits[length];
  second_byte_range second = second_byte_after(lead);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char low = k == 1 ? second.low : 0x80;
    unsigned char high = k == 1 ? second.high : 0xBF;
    if (k == left || at[k] < low || at[k] > high) {
      return {k, 0, false};
    }
    code = (code << 6) | (at[k] & 0x3FU);
  }
  return {length, code, true};
}

// The date of `days` since 1970-01-01 in the proleptic Gregorian
// calendar, counted in eras of 400 years (146,097 days) from 0000-03-01,
// so that a leap day falls at the end of a year. Computed here, not asked
// of gmtime_r, so that every count of nanoseconds has its date and the
// document its string: nothing here can fail.
struct civil_date {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

constexpr civil_date date_of(std::uint64_t days) {
  constexpr std::uint64_t days_from_year_0_to_1970 = 719468;
  std::uint64_t since_year_0 = days + days_from_year_0_to_1970;
  std::uint64_t era = since_year_0 / 146097;
  std::uint64_t day_of_era = since_year_0 % 146097;
  std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
  auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  auto month =
      static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

char* write_json_string(char* out, std::string_view bytes) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  *out++ = '"';
  while (left > 0) {
    if (std::size_t run = plain_ascii_run(at, left); run > 0) {
      out = write_bytes(out, at, run);
      at += run;
      left -= run;
      continue;
    }
    utf8_step step = read_utf8(at, left);
    if (!step.valid) {
      out = write_bytes(out, replacement_character.data(), replacement_character.size());
    } else if (step.code == '"' || step.code == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(step.code);
    } else if (must_be_escaped(step.code)) {
      out = write_escape(out, step.code);
    } else {
      out = write_bytes(out, at, step.length);
    }
    at += step.length;
    left -= step.length;
  }
  *out++ = '"';
  return out;
}

void append_json_string(std::string& out, std::string_view bytes) {
  std::size_t used = out.size();
  out.resize(used + json_string_room(bytes.size()));
  char* end = write_json_string(out.data() + used, bytes);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string utc_moment(std::uint64_t nanoseconds) {
  std::uint64_t seconds = nanoseconds / nanoseconds_a_second;
  std::uint64_t second_of_day = seconds % seconds_a_day;
  civil_date date = date_of(seconds / seconds_a_day);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04llu-%02u-%02uT%02u:%02u:%02u.%03lluZ",
                      static_cast<unsigned long long>(date.year), date.month, date.day,
                      static_cast<unsigned>(second_of_day / 3600),
                      static_cast<unsigned>(second_of_day / 60 % 60),
                      static_cast<unsigned>(second_of_day % 60),
                      static_cast<unsigned long long>(nanoseconds % nanoseconds_a_second /
                                                      nanoseconds_a_millisecond));
  return text;
}

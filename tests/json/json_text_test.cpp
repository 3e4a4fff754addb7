// A JSON string written from any bytes, byte for byte and as real parsers
// read it, and a moment in UTC.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "program_runner.h"
#include "report/json_text.h"
#include "skips.h"

namespace {

struct string_case {
  std::string what;
  std::string bytes;
  std::string written;  // the whole JSON string, its quotes included
};

std::string json_string(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

std::string quoted(const std::string& inside) {
  return "\"" + inside + "\"";
}

std::string hex_escape(unsigned code) {
  char escape[8];
  (void)std::snprintf(escape, sizeof escape, "\\u%04x", code);
  return escape;
}

const std::string fffd = "\xEF\xBF\xBD";

std::vector<string_case> string_cases() {
  std::vector<string_case> cases = {
      {"nothing", "", quoted("")},
      {"plain ASCII", "sleep 1000 --x=y_z", quoted("sleep 1000 --x=y_z")},
      {"a quote and a backslash", "a\"b\\c", quoted("a\\\"b\\\\c")},
      {"a NUL inside", std::string("a\0b", 3), quoted("a\\u0000b")},
      {"DEL", "\x7f", quoted("\\u007f")},
      {"a title escape", "\x1b]2;x\x07", quoted("\\u001b]2;x\\u0007")},
      {"a no-break space, just after the C1 controls", "\xC2\xA0", quoted("\xC2\xA0")},
      {"a soft hyphen (format)", "\xC2\xAD", quoted("\\u00ad")},
      {"a letter of two bytes", "caf\xC3\xA9", quoted("caf\xC3\xA9")},
      {"U+202E, the right-to-left override", "rlo\xE2\x80\xAEgpj.exe", quoted("rlo\\u202egpj.exe")},
      {"U+200B, the zero width space", "\xE2\x80\x8B", quoted("\\u200b")},
      {"U+2028, the line separator", "\xE2\x80\xA8", quoted("\\u2028")},
      {"U+2029, the paragraph separator", "\xE2\x80\xA9", quoted("\\u2029")},
      {"U+FEFF, the byte order mark", "\xEF\xBB\xBF", quoted("\\ufeff")},
      {"U+FFFD itself, kept", fffd, quoted(fffd)},
      {"a character of four bytes, kept", "\xF0\x9F\x98\x80", quoted("\xF0\x9F\x98\x80")},
      {"U+10FFFF, the last, kept", "\xF4\x8F\xBF\xBF", quoted("\xF4\x8F\xBF\xBF")},
      {"U+E0001, a tag, as a surrogate pair", "\xF3\xA0\x80\x81", quoted("\\udb40\\udc01")},
      {"U+E0FFF, the last ignorable", "\xF3\xA0\xBF\xBF", quoted("\\udb43\\udfff")},
      {"U+1D173, a musical format", "\xF0\x9D\x85\xB3", quoted("\\ud834\\udd73")},
      {"a cut sequence before ASCII: one U+FFFD",
       "\xE2\x80"
       "A",
       quoted(fffd + "A")},
      {"a lone surrogate's encoding: three", "\xED\xA0\x80", quoted(fffd + fffd + fffd)},
      {"the last surrogate's encoding: three", "\xED\xBF\xBF", quoted(fffd + fffd + fffd)},
      {"an overlong of four bytes: four", "\xF0\x80\x80\x80", quoted(fffd + fffd + fffd + fffd)},
      {"an overlong of three bytes: three", "\xE0\x80\xAF", quoted(fffd + fffd + fffd)},
      {"an overlong '/': two", "\xC0\xAF", quoted(fffd + fffd)},
      {"C1 as a lead: two", "\xC1\xBF", quoted(fffd + fffd)},
      {"above U+10FFFF: four", "\xF4\x90\x80\x80", quoted(fffd + fffd + fffd + fffd)},
      {"F5, never a lead", "\xF5\x80", quoted(fffd + fffd)},
      {"FE and FF", "\xFE\xFF", quoted(fffd + fffd)},
      {"lone continuations", "\x80\xBF", quoted(fffd + fffd)},
      {"cut at the end after one byte", "ab\xC3", quoted("ab" + fffd)},
      {"cut at the end after two bytes", "\xE2\x82", quoted(fffd)},
      {"cut at the end after three bytes", "\xF0\x9F\x98", quoted(fffd)},
      {"cut, then a letter", "a\xF0\x9F\x98z", quoted("a" + fffd + "z")},
      {"cut by a new lead", "\xC3\xC3\xA9", quoted(fffd + "\xC3\xA9")},
      {"cut by a format character", "\xE2\x80\xE2\x80\xAE", quoted(fffd + "\\u202e")},
      {"invalid, then a quote", "\xFF\"", quoted(fffd + "\\\"")},
      {"a control cut from a word of eight", "abcdefg\x01xyz", quoted("abcdefg\\u0001xyz")},
      {"a quote cut from a word of eight", "abcdefgh\"", quoted("abcdefgh\\\"")},
  };
  for (unsigned code = 0; code < 0x20; ++code) {
    cases.push_back({"C0 " + hex_escape(code), std::string(1, static_cast<char>(code)),
                     quoted(hex_escape(code))});
  }
  for (unsigned code = 0x80; code < 0xA0; ++code) {
    cases.push_back({"C1 " + hex_escape(code), std::string{'\xC2', static_cast<char>(code)},
                     quoted(hex_escape(code))});
  }
  return cases;
}

TEST(json_string, writes_each_case_exactly) {
  for (const string_case& c : string_cases()) {
    EXPECT_EQ(json_string(c.bytes), c.written) << c.what;
  }
}

// The run of plain ASCII goes eight bytes at a time: whatever the offset of
// a case from that run, and whatever follows it, it is written the same.
TEST(json_string, writes_each_case_the_same_at_any_offset) {
  const std::string after = "/usr/bin";
  for (const string_case& c : string_cases()) {
    std::string inside = c.written.substr(1, c.written.size() - 2);
    for (std::size_t offset = 0; offset <= 17; ++offset) {
      std::string before(offset, 'p');
      EXPECT_EQ(json_string(before + c.bytes + after), quoted(before + inside + after))
          << c.what << " at " << offset;
    }
  }
}

TEST(json_string, appends_to_what_the_document_holds) {
  std::string out = "{\"name\": ";
  append_json_string(out, "a\tb");
  out += ", ";
  append_json_string(out, "\xFF");
  EXPECT_EQ(out, "{\"name\": \"a\\u0009b\", \"" + fffd + "\"");
}

std::string utf8_of(std::uint32_t code) {
  auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
  if (code < 0x80) {
    return {byte(code)};
  }
  if (code < 0x800) {
    return {byte(0xC0 | (code >> 6)), byte(0x80 | (code & 0x3F))};
  }
  if (code < 0x10000) {
    return {byte(0xE0 | (code >> 12)), byte(0x80 | ((code >> 6) & 0x3F)),
            byte(0x80 | (code & 0x3F))};
  }
  return {byte(0xF0 | (code >> 18)), byte(0x80 | ((code >> 12) & 0x3F)),
          byte(0x80 | ((code >> 6) & 0x3F)), byte(0x80 | (code & 0x3F))};
}

// Each case, each case at an offset, every character, every pair of bytes
// and many random strings, written to a file and read by Python's json and
// by jq.
std::vector<std::string> inputs_for_the_parsers() {
  std::vector<std::string> inputs;
  for (const string_case& c : string_cases()) {
    inputs.push_back(c.bytes);
    inputs.push_back("abcdefg" + c.bytes + "h");
  }
  // Every character, 256 of them to a string.
  std::string characters;
  for (std::uint32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code < 0xD800 || code > 0xDFFF) {
      characters += utf8_of(code);
    }
    if (code % 256 == 255) {
      inputs.push_back(characters);
      characters.clear();
    }
  }
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      inputs.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
  }
  // Bytes mostly from the leads and continuations, where decoders differ.
  std::mt19937 random(20261231);
  std::uniform_int_distribution<unsigned> length(0, 24);
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::uniform_int_distribution<unsigned> high(0x80, 0xFF);
  for (int n = 0; n < 20000; ++n) {
    std::string bytes(length(random), '\0');
    for (char& b : bytes) {
      b = static_cast<char>(byte(random) < 64 ? byte(random) : high(random));
    }
    inputs.push_back(bytes);
  }
  return inputs;
}

// The document writes each string straight into its buffer after making
// json_string_room of room: every input must fit in it, those that take
// the most room of all among them, and a control byte, which takes six
// for one, must fill it exactly. Each buffer is exactly that big, so that
// the sanitizers catch a write past it.
TEST(json_string, fits_the_room_it_asks_for) {
  std::vector<std::string> inputs = inputs_for_the_parsers();
  for (const char* worst : {"\xF3\xA0\x80\x81",  // a language tag, escaped as a pair
                            "\xC2\x80\xC2\x9F",  // C1 controls of two bytes
                            "\x80\x80\xFF"}) {   // bytes that are not UTF-8
    inputs.emplace_back(worst);
  }
  inputs.emplace_back(40, '\x01');
  for (const std::string& bytes : inputs) {
    std::size_t room = json_string_room(bytes.size());
    std::vector<char> buffer(room);
    const char* end = write_json_string(buffer.data(), bytes);
    auto written = static_cast<std::size_t>(end - buffer.data());
    ASSERT_LE(written, room) << bytes.size() << " bytes";
    ASSERT_EQ(std::string(buffer.data(), written), json_string(bytes)) << bytes.size() << " bytes";
  }
  EXPECT_EQ(json_string(std::string(40, '\x01')).size(), json_string_room(40));
}

std::string hex_of(const std::string& bytes) {
  std::string hex;
  for (char b : bytes) {
    char two[3];
    (void)std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
    hex += two;
  }
  return hex;
}

TEST(json_string, reads_back_in_python_and_jq_as_the_bytes_decode) {
  test_support::temp_folder folder("json-strings");
  std::string path = (folder.path() / "strings").string();
  {
    std::ofstream file(path, std::ios::binary);
    for (const std::string& bytes : inputs_for_the_parsers()) {
      file << hex_of(bytes) << '\t' << json_string(bytes) << '\n';
    }
  }
  const char* search = std::getenv("PATH");
  test_support::run_result read = test_support::run_program(
      "/bin/sh", {{"-c", "command -v python3 > /dev/null || exit 127; exec python3 \"$0\" \"$1\"",
                   std::string(ZORVEL_SOURCE_DIR) + "/tests/json/parse_json_strings.py", path},
                  {{"PATH", search == nullptr ? "/usr/bin:/bin" : search}}});
  if (read.status == 127) {
    ZORVEL_SKIP_WITHOUT("python3 is not installed");
  }
  if (read.status == 3) {
    ZORVEL_SKIP_WITHOUT("jq is not installed");
  }
  EXPECT_EQ(read.status, 0) << read.out << read.err;
}

// The moment's text from gmtime_r, for the moments where time_t holds it.
std::string moment_by_gmtime(std::uint64_t nanoseconds) {
  auto seconds = static_cast<time_t>(nanoseconds / 1000000000);
  struct tm fields {};
  if (gmtime_r(&seconds, &fields) == nullptr) {
    return "gmtime_r failed";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                      fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                      fields.tm_min, fields.tm_sec,
                      static_cast<int>(nanoseconds % 1000000000 / 1000000));
  return text;
}

TEST(utc_moment, writes_each_moment_exactly) {
  struct moment_case {
    std::uint64_t nanoseconds;
    const char* written;
  };
  const moment_case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {999999, "1970-01-01T00:00:00.000Z"},  // cut, not rounded
      {1000000, "1970-01-01T00:00:00.001Z"},
      {999999999, "1970-01-01T00:00:00.999Z"},
      {86399999999999, "1970-01-01T23:59:59.999Z"},
      {68255999000000000, "1972-02-29T23:59:59.000Z"},
      {951782400000000000, "2000-02-29T00:00:00.000Z"},
      {4107542400000000000, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
      {1798669865120000000, "2026-12-30T22:31:05.120Z"},
      {4102444799999999999, "2099-12-31T23:59:59.999Z"},
      {UINT64_MAX, "2554-07-21T23:34:33.709Z"},
  };
  for (const moment_case& c : cases) {
    EXPECT_EQ(utc_moment(c.nanoseconds), c.written) << c.nanoseconds;
  }
}

// Every day from 1970 to the last whole day the count reaches, at a moment of the
// day that changes from day to day, as the C library's calendar has it.
TEST(utc_moment, agrees_with_gmtime_on_every_day) {
  constexpr std::uint64_t a_day = 86400ULL * 1000000000;
  std::uint64_t whole_days = UINT64_MAX / a_day;
  for (std::uint64_t day = 0; day < whole_days; ++day) {
    std::uint64_t nanoseconds =
        day * a_day + (day * 7919 % 86400) * 1000000000 + day % 1000 * 1000000;
    ASSERT_EQ(utc_moment(nanoseconds), moment_by_gmtime(nanoseconds)) << "day " << day;
  }
}

}  // namespace

// The table of format and ignorable characters: against Unicode's own
// files where the unicode-data package has installed them, and on the
// characters a name could use to deceive.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/locale_text.h"
#include "skips.h"

namespace {

// Reads the code points that Unicode's data files give two properties into one bit per code point,
// and compares that set with is_format_or_ignorable over the whole code range. The comparison
// means something only when both files and the table are of one Unicode version, so versions are
// settled before any code point is checked. A second test uses fixed lists and needs no installed
// files.
constexpr std::uint32_t last_code_point = 0x10FFFF;
const char ucd_dir[] = "/usr/share/unicode";

// Marks in `set` every code point that `file` (a UCD file of lines
// "XXXX[..YYYY] ; VALUE # comment") gives `value`; the file's version
// from its first line ("# Name-15.0.0.txt") goes to `version`. False when
// the file cannot be read.
bool mark_from_ucd(const std::string& file, const std::string& value, std::vector<bool>& set,
                   std::string& version) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) {
    return false;
  }
  // For "# Name-15.0.0.txt" the last dash is at 6 and ".txt" at 13, so six characters from 7 are
  // taken: "15.0.0". A first line without that shape gives an empty version, not a failure.
  std::size_t dash = line.rfind('-');
  std::size_t dot = line.rfind(".txt");
  version = dash == std::string::npos || dot == std::string::npos || dot < dash
                ? ""
                : line.substr(dash + 1, dot - dash - 1);
  while (std::getline(in, line)) {
    // The comment goes first, so that a semicolon inside it cannot pass for the field separator.
    line = line.substr(0, line.find('#'));
    std::size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) {
      continue;
    }
    std::istringstream field(line.substr(semicolon + 1));
    std::string property;
    field >> property;
    if (property != value) {
      continue;
    }
    std::string range = line.substr(0, semicolon);
    std::size_t dots = range.find("..");
    auto first = std::stoul(range, nullptr, 16);
    // stoul stops at the first character that is no hex digit, so "200B..200F " gives 0x200B, then
    // 0x200F from past the dots; a line with a single code is a range of one.
    auto last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (auto code = first; code <= last; ++code) {
      // at() throws for a code beyond the set instead of writing outside it.
      set.at(code) = true;
    }
  }
  return true;
}

TEST(format_or_ignorable, is_exactly_general_category_cf_and_default_ignorable_code_point) {
  // Both calls below mark this same set and clear nothing, so it ends as the union of the two
  // properties.
  std::vector<bool> expected(last_code_point + 1, false);
  std::string ignorable_version;
  std::string category_version;
  if (!mark_from_ucd(std::string(ucd_dir) + "/DerivedCoreProperties.txt",
                     "Default_Ignorable_Code_Point", expected, ignorable_version) ||
      !mark_from_ucd(std::string(ucd_dir) + "/extracted/DerivedGeneralCategory.txt", "Cf", expected,
                     category_version)) {
    ZORVEL_SKIP_WITHOUT("Unicode's files are not installed (Debian: apt-get install unicode-data)");
  }
  ASSERT_EQ(ignorable_version, category_version);
  if (ignorable_version != format_or_ignorable_unicode_version) {
    ZORVEL_SKIP_WITHOUT("the installed files are of Unicode "
                        << ignorable_version << ", the table of Unicode "
                        << format_or_ignorable_unicode_version);
  }
  int wrong = 0;
  // Stops after ten mismatches, so a shifted range does not flood the output.
  for (std::uint32_t code = 0; code <= last_code_point && wrong < 10; ++code) {
    if (is_format_or_ignorable(code) != expected[code]) {
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << code << " should "
                    << (expected[code] ? "" : "not ") << "be in the table";
      ++wrong;
    }
  }
}

TEST(format_or_ignorable, holds_the_invisible_and_reordering_characters_and_no_neighbour) {
  for (std::uint32_t code :
       {0x00ADU,  0x034FU,  0x061CU,  0x115FU,  0x1160U, 0x180BU, 0x180EU, 0x200BU,
        0x200CU,  0x200DU,  0x200EU,  0x200FU,  0x202AU, 0x202EU, 0x2060U, 0x2066U,
        0x2069U,  0x3164U,  0xFE00U,  0xFE0FU,  0xFEFFU, 0xFFA0U, 0xFFF9U, 0x1D173U,
        0xE0000U, 0xE0001U, 0xE007FU, 0xE0100U, 0xE0FFFU}) {
    EXPECT_TRUE(is_format_or_ignorable(code)) << std::hex << code;
  }
  // Mostly codes bordering hidden ranges: 0xDFFFF and 0xE1000 lie just outside 0xE0000 to 0xE0FFF.
  for (std::uint32_t code :
       {0x0000U, 0x0041U, 0x00ACU, 0x00AEU, 0x0350U, 0x200AU, 0x2010U, 0x2028U, 0x2070U, 0x3163U,
        0xFE10U, 0xFFFCU, 0x1F600U, 0xDFFFFU, 0xE1000U, 0x10FFFFU}) {
    EXPECT_FALSE(is_format_or_ignorable(code)) << std::hex << code;
  }
}

}  // namespace

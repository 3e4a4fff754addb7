// The table of options: the word an option takes, where the replay finds
// FILE, and the completion and the manual page naming exactly its options.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/option_table.h"

namespace {

// Feeds literal argument lists to the command line reader and the option lookups, then compares
// the option table with two text files. items_of turns the reader's items into one string, so a
// whole command line is checked by one comparison. The last two tests take option names out of the
// completion script and the manual page with regular expressions and match them, as sorted sets
// joined into text, against what table_words gathers from listing_options.
struct word_case {
  std::vector<std::string> args;  // after argv[0]
  std::string items;              // each item: its letter, "=WORD" for a taken word, "@" an operand
};

// Reads the words as the driver does, taking -u's word after its letter.
std::string items_of(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>("zorvel")};
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  // No null pointer follows the last argument in this vector, unlike the argv given to main, so
  // the reader has to stop by the count.
  command_line_reader reader{static_cast<int>(argv.size()), argv.data()};
  std::string items;
  for (command_item item = next_command_item(reader); item.kind != command_item_kind::end;
       item = next_command_item(reader)) {
    if (item.kind == command_item_kind::operand) {
      items += std::string("@") + item.word + " ";
    } else if (item.kind == command_item_kind::letter) {
      items += item.letter;
      if (item.letter == 'u') {
        // The word must be taken before the next item is asked for: in "-ku" "root,1000" "12" the
        // u takes "root,1000" and only 12 is left as an operand. Null means no word was left,
        // shown as "=none", while an empty word shows as "=".
        const char* word = take_option_word(reader);
        items += word == nullptr ? std::string("=none") : std::string("=") + word;
      }
      items += " ";
    } else {
      items += std::string(item.word) + " ";
    }
  }
  return items;
}

TEST(option_word, is_attached_or_the_next_word_whatever_it_starts_with) {
  for (const word_case& c : {
           word_case{{"-u", "root"}, "u=root "},
           word_case{{"-uroot"}, "u=root "},
           word_case{{"-ku", "root,1000", "12"}, "k u=root,1000 @12 "},
           word_case{{"-kuroot", "-t"}, "k u=root t "},
           word_case{{"-u", "-t"}, "u=-t "},
           word_case{{"-u", "--"}, "u=-- "},
           word_case{{"-u", ""}, "u= "},
           word_case{{"-u"}, "u=none "},
           word_case{{"-tu"}, "t u=none "},
           word_case{{"--", "-u", "x"}, "@-u @x "},
       }) {
    EXPECT_EQ(items_of(c.args), c.items) << testing::PrintToString(c.args);
  }
}

struct operand_case {
  std::vector<std::string> args;
  // argv[0] is the program name, so 0 cannot be an operand's index and is free to mean none.
  int index;  // of argv, 0 for none
};

TEST(first_operand, skips_the_words_that_options_take) {
  for (const operand_case& c : {
           operand_case{{"now.snap"}, 1},
           operand_case{{"-u", "root", "now.snap"}, 3},
           operand_case{{"-uroot", "now.snap"}, 2},
           operand_case{{"-tu", "root", "now.snap", "12"}, 3},
           operand_case{{"-u", "-t", "now.snap"}, 3},
           operand_case{{"-u", "--", "now.snap"}, 3},
           operand_case{{"--", "-u"}, 2},
           operand_case{{"-t", "-", "12"}, 2},
           operand_case{{"-u", "root"}, 0},
           operand_case{{"--about", "now.snap"}, 2},
           operand_case{{"-x", "now.snap"}, 2},
           operand_case{{"--"}, 0},
       }) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv{const_cast<char*>("zorvel-replay")};
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    EXPECT_EQ(
        first_operand_index(static_cast<int>(argv.size()), argv.data(), listing_program::replay),
        c.index)
        << testing::PrintToString(c.args);
  }
}

TEST(option_letters, of_old_count_in_either_case_and_under_os2_and_new_ones_do_not) {
  // With the last argument true, the old letters are found in both cases; with false the case
  // counts, so J is found and j is not.
  for (char letter : std::string("npthNPTH?")) {
    EXPECT_NE(option_of_letter(letter, listing_program::zorvel, true), nullptr) << letter;
  }
  for (char letter : std::string("skaJuSKAjU")) {
    EXPECT_EQ(option_of_letter(letter, listing_program::zorvel, true), nullptr) << letter;
  }
  for (char letter : std::string("skaJu")) {
    EXPECT_NE(option_of_letter(letter, listing_program::zorvel, false), nullptr) << letter;
    EXPECT_NE(option_of_letter(letter, listing_program::replay, false), nullptr) << letter;
  }
  for (char letter : std::string("SKAjUx")) {
    EXPECT_EQ(option_of_letter(letter, listing_program::zorvel, false), nullptr) << letter;
  }
  EXPECT_EQ(option_of_long_word("--about", listing_program::zorvel), nullptr);
  EXPECT_NE(option_of_long_word("--about", listing_program::replay), nullptr);
  for (listing_program program : {listing_program::zorvel, listing_program::replay}) {
    // Pointers are compared, so both lookups must reach the same entry; the loop above has already
    // found J for both programs, which rules out two nulls.
    EXPECT_EQ(option_of_long_word("--json", program), option_of_letter('J', program, false));
  }
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // A file that failed to open has its fail bit set without end of file, so the path is reported
  // here and the text comes back empty.
  EXPECT_TRUE(in.good() || in.eof()) << path;
  return text.str();
}

std::set<std::string> table_words() {
  std::set<std::string> words;
  for (const option_entry& entry : listing_options()) {
    if (entry.letter != 0) {
      words.insert(std::string("-") + entry.letter);
    }
    // A long name goes in as stored, so it has to carry its two dashes to equal the names read
    // from the manual page.
    if (entry.long_name != nullptr) {
      words.insert(entry.long_name);
    }
  }
  return words;
}

std::string shown(const std::set<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += word + " ";
  }
  return text;
}

TEST(option_table, names_exactly_the_options_the_completion_offers) {
  std::string text = file_text(ZORVEL_SOURCE_DIR "/completions/zorvel");
  std::set<std::string> offered;
  std::regex list("compgen -W '([^']*)'");
  for (std::sregex_iterator at(text.begin(), text.end(), list), end; at != end; ++at) {
    std::istringstream words((*at)[1].str());
    for (std::string word; words >> word;) {
      if (word.size() > 1 && word[0] == '-') {
        offered.insert(word);
      }
    }
  }
  EXPECT_EQ(shown(offered), shown(table_words()));
}

TEST(option_table, names_exactly_the_options_of_the_manual_page_synopsis) {
  std::string text = file_text(ZORVEL_SOURCE_DIR "/man/man1/zorvel.1");
  std::size_t start = text.find(".SH SYNOPSIS");
  std::size_t end = text.find(".B zorvel\\-snapshot", start);
  // Both positions are checked before substr, which throws when its start is past the end of the
  // text.
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string synopsis = text.substr(start, end - start);
  std::set<std::string> named;
  // An option must follow a space or an opening bracket or start the text searched, so the dash
  // inside a hyphenated name does not match. "[\-npt" adds -n, -p and -t, while "\-\-json" matches
  // group 2 and adds --json whole.
  std::regex option(R"((^|[ \[])\\-(\\-)?([A-Za-z?]+))");
  for (std::sregex_iterator at(synopsis.begin(), synopsis.end(), option), stop; at != stop; ++at) {
    std::string letters = (*at)[3].str();
    if ((*at)[2].matched) {
      named.insert("--" + letters);
      continue;
    }
    for (char letter : letters) {
      named.insert(std::string("-") + letter);
    }
  }
  EXPECT_EQ(shown(named), shown(table_words()));
}

}  // namespace

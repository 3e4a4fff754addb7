/*
 * Answers questions about command-line options from one constant table, whose rows hold an
 * option's spellings, usage text, following words and the programs that accept it. Lookups by
 * letter or long word scan the table from the top and return a pointer to the matching row, or
 * nullptr. The usage and synopsis builders walk the same rows in the same order, so moving a row
 * also moves it in the printed help. The operand search uses the lookups to learn how many words
 * to step over. Nothing here changes after start-up, so the functions can be called in any order.
 */
#include "platform/option_table.h"

#include <cstdio>
#include <cstring>

namespace {

using enum option_conventions;
using enum option_effect;

// n, p, t and h count in either case and under OS/2's rules, as they
// always did; the newer letters are native and case-sensitive, so that
// -A, -S and -U stay free for what ps means by them, and -J is util-linux's
// letter for JSON (lsblk -J, findmnt -J).
constexpr option_entry table[] = {
    {.long_name = nullptr,
     .usage_words = "-n",
     .usage_text = "do not sort the list by name",
     .words_taken = 0,
     .conventions = native_and_os2,
     .effect = keep_order,
     .letter = 'n',
     .either_case = true,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = "-p",
     .usage_text = "include path names",
     .words_taken = 0,
     .conventions = native_and_os2,
     .effect = paths,
     .letter = 'p',
     .either_case = true,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = "-s",
     .usage_text = "add each chosen process's ancestors up to process 1",
     .words_taken = 0,
     .conventions = native,
     .effect = ancestors,
     .letter = 's',
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = "-t",
     .usage_text = "draw the tree of the processes shown",
     .words_taken = 0,
     .conventions = native_and_os2,
     .effect = tree,
     .letter = 't',
     .either_case = true,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = "-k",
     .usage_text = "leave out kernel threads",
     .words_taken = 0,
     .conventions = native,
     .effect = no_kernel_threads,
     .letter = 'k',
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = "-a",
     .usage_text = "show each process's command line",
     .words_taken = 0,
     .conventions = native,
     .effect = arguments,
     .letter = 'a',
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = "--json",
     .usage_words = "-J, --json",
     .usage_text = "write the processes as one JSON document",
     .words_taken = 0,
     .conventions = native,
     .effect = json,
     .letter = 'J',
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = "-u USER[,USER...]",
     .usage_text = "only the processes of these users (names or numbers)",
     .words_taken = 1,
     .conventions = native,
     .effect = users,
     .letter = 'u',
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = "--about",
     .usage_words = "--about",
     .usage_text = "say where and when the recording was taken instead",
     .words_taken = 0,
     .conventions = native,
     .effect = about,
     .letter = 0,
     .either_case = false,
     .in_zorvel = false,
     .in_replay = true},
    {.long_name = "--diff",
     .usage_words = nullptr,
     .usage_text = nullptr,
     .words_taken = 2,
     .conventions = native,
     .effect = diff,
     .letter = 0,
     .either_case = false,
     .in_zorvel = false,
     .in_replay = true},
    {.long_name = "--help",
     .usage_words = "-h, -?, --help",
     .usage_text = "show this text",
     .words_taken = 0,
     .conventions = native_and_os2,
     .effect = help,
     .letter = 'h',
     .either_case = true,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = nullptr,
     .usage_words = nullptr,
     .usage_text = nullptr,
     .words_taken = 0,
     .conventions = native_and_os2,
     .effect = help,
     .letter = '?',
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
    {.long_name = "--version",
     .usage_words = "--version",
     .usage_text = "show the version",
     .words_taken = 0,
     .conventions = native,
     .effect = version,
     .letter = 0,
     .either_case = false,
     .in_zorvel = true,
     .in_replay = true},
};

// A minimum width, not a limit: the longest words now, "-u USER[,USER...]", take 17 characters and
// leave three spaces before the text. Words of 20 characters or more would run straight into it.
constexpr int usage_words_width = 20;

// Any program other than zorvel is answered from in_replay, so a further listing_program value
// would silently share the replay's options.
bool in_program(const option_entry& entry, listing_program program) {
  return program == listing_program::zorvel ? entry.in_zorvel : entry.in_replay;
}

char lower_case(char letter) {
  return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

// The typed letter is folded, not the table's, so an either_case row must hold its letter in lower
// case: 'N' finds 'n', while 'A' does not find 'a'. The test for 0 keeps a zero letter from
// matching the rows that have a long name alone.
bool names_letter(const option_entry& entry, char letter) {
  return entry.letter != 0 &&
         (entry.letter == letter || (entry.either_case && entry.letter == lower_case(letter)));
}

// A lone "-" and an empty word both count as operands.
bool is_option_word(const char* word) {
  return word[0] == '-' && word[1] != '\0';
}

// The words an option word takes after itself: its last letter's, or
// none when that letter's word is attached ("-uroot").
int words_after_letters(const char* letters, listing_program program) {
  for (const char* at = letters; *at != '\0'; ++at) {
    // Looked up under native rules, where every row of the program counts. An unknown letter is
    // passed over as if it took no words.
    const option_entry* entry = option_of_letter(*at, program, false);
    if (entry != nullptr && entry->words_taken > 0) {
      // The first letter that takes words ends the scan, since what follows it is its value: "-nu"
      // gives 1, so the next word is skipped, while "-un" gives 0 because "n" is the user.
      return at[1] == '\0' ? entry->words_taken : 0;
    }
  }
  return 0;
}

}  // namespace

// The span views the static table itself, so it and pointers to its rows stay valid for the whole
// run.
std::span<const option_entry> listing_options() {
  return table;
}

const option_entry* option_of_letter(char letter, listing_program program, bool os2_rules) {
  for (const option_entry& entry : table) {
    // Under OS/2's rules a native row is passed over, so 'k' yields nullptr there while 'N' still
    // finds the row of 'n'.
    bool counts = !os2_rules || entry.conventions == native_and_os2;
    if (counts && in_program(entry, program) && names_letter(entry, letter)) {
      return &entry;
    }
  }
  return nullptr;
}

const option_entry* option_of_long_word(const char* word, listing_program program) {
  for (const option_entry& entry : table) {
    // The whole word must match, dashes included and case counted: "--js" and "--json=x" find
    // nothing.
    if (entry.long_name != nullptr && in_program(entry, program) &&
        std::strcmp(entry.long_name, word) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

std::string options_usage(listing_program program) {
  std::string lines;
  for (const option_entry& entry : table) {
    // Tested before formatting, because a row without usage words has a null usage_text too, and
    // neither may reach %s.
    if (entry.usage_words == nullptr || !in_program(entry, program)) {
      continue;
    }
    // snprintf cuts a longer line to 127 characters, which would drop its newline and join it to
    // the next one; a row's text has to leave room for the indent and the padded words.
    char line[128];
    (void)std::snprintf(line, sizeof line, "  %-*s%s\n", usage_words_width, entry.usage_words,
                        entry.usage_text);
    lines += line;
  }
  return lines;
}

std::string options_synopsis(listing_program program) {
  std::string letters;
  std::string with_words;
  for (const option_entry& entry : table) {
    // Testing the effect as well as the letter keeps 'h' out, which has both a letter and usage
    // words. --json stays in, as its row has the letter J.
    bool shown_apart = entry.letter == 0 || entry.effect == help || entry.usage_words == nullptr;
    if (shown_apart || !in_program(entry, program)) {
      continue;
    }
    if (entry.words_taken == 0) {
      letters += entry.letter;
    } else {
      with_words += std::string(" [") + entry.usage_words + "]";
    }
  }
  return "[-" + letters + "]" + with_words;
}

int first_operand_index(int argc, char** argv, listing_program program) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--") == 0) {
      // The word after "--" is an operand even if it starts with a dash. Index 0 can mean none
      // because the search starts at 1.
      return i + 1 < argc ? i + 1 : 0;
    }
    if (!is_option_word(word)) {
      return i;
    }
    if (word[1] == '-') {
      const option_entry* entry = option_of_long_word(word, program);
      // The loop's own ++i steps over the option, so just its words are added here: for "--diff
      // OLD NEW FILE", i goes from 1 to 3 and then to 4, the index of FILE. An unknown long option
      // is taken to have no words.
      i += entry != nullptr ? entry->words_taken : 0;
    } else {
      i += words_after_letters(word + 1, program);
    }
  }
  // Also reached when an option's words are missing at the end, as in a final "-u": i then passes
  // argc and the loop stops without reading argv there.
  return 0;
}

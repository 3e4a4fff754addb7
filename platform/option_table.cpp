#include "platform/option_table.h"

#include <cstdio>
#include <cstring>

namespace {

using enum option_conventions;
using enum option_effect;

// n, p, t and h count in either case and under OS/2's rules, as they
// always did; the newer letters are native and case-sensitive, so that
// -A, -S and -U stay free for what ps means by them.
constexpr option_entry table[] = {
    {'n', nullptr, 0, true, native_and_os2, true, true, "-n", "do not sort the list by name",
     keep_order},
    {'p', nullptr, 0, true, native_and_os2, true, true, "-p", "include path names", paths},
    {'s', nullptr, 0, false, native, true, true, "-s",
     "add each chosen process's ancestors up to process 1", ancestors},
    {'t', nullptr, 0, true, native_and_os2, true, true, "-t",
     "draw the tree of the processes shown", tree},
    {'k', nullptr, 0, false, native, true, true, "-k", "leave out kernel threads",
     no_kernel_threads},
    {'a', nullptr, 0, false, native, true, true, "-a", "show each process's command line",
     arguments},
    {'u', nullptr, 1, false, native, true, true, "-u USER[,USER...]",
     "only the processes of these users (names or numbers)", users},
    {0, "--about", 0, false, native, false, true, "--about",
     "say where and when the recording was taken instead", about},
    {0, "--diff", 2, false, native, false, true, nullptr, nullptr, diff},
    {'h', "--help", 0, true, native_and_os2, true, true, "-h, -?, --help", "show this text", help},
    {'?', nullptr, 0, false, native_and_os2, true, true, nullptr, nullptr, help},
    {0, "--version", 0, false, native, true, true, "--version", "show the version", version},
};

constexpr int usage_words_width = 20;

bool in_program(const option_entry& entry, listing_program program) {
  return program == listing_program::zorvel ? entry.in_zorvel : entry.in_replay;
}

char lower_case(char letter) {
  return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

bool names_letter(const option_entry& entry, char letter) {
  return entry.letter != 0 &&
         (entry.letter == letter || (entry.either_case && entry.letter == lower_case(letter)));
}

bool is_option_word(const char* word) {
  return word[0] == '-' && word[1] != '\0';
}

// The words an option word takes after itself: its last letter's, or
// none when that letter's word is attached ("-uroot").
int words_after_letters(const char* letters, listing_program program) {
  for (const char* at = letters; *at != '\0'; ++at) {
    const option_entry* entry = option_of_letter(*at, program, false);
    if (entry != nullptr && entry->words_taken > 0) {
      return at[1] == '\0' ? entry->words_taken : 0;
    }
  }
  return 0;
}

}  // namespace

std::span<const option_entry> listing_options() {
  return table;
}

const option_entry* option_of_letter(char letter, listing_program program, bool os2_rules) {
  for (const option_entry& entry : table) {
    bool counts = !os2_rules || entry.conventions == native_and_os2;
    if (counts && in_program(entry, program) && names_letter(entry, letter)) {
      return &entry;
    }
  }
  return nullptr;
}

const option_entry* option_of_long_word(const char* word, listing_program program) {
  for (const option_entry& entry : table) {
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
    if (entry.usage_words == nullptr || !in_program(entry, program)) {
      continue;
    }
    char line[128];
    std::snprintf(line, sizeof line, "  %-*s%s\n", usage_words_width, entry.usage_words,
                  entry.usage_text);
    lines += line;
  }
  return lines;
}

std::string options_synopsis(listing_program program) {
  std::string letters;
  std::string with_words;
  for (const option_entry& entry : table) {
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
      return i + 1 < argc ? i + 1 : 0;
    }
    if (!is_option_word(word)) {
      return i;
    }
    if (word[1] == '-') {
      const option_entry* entry = option_of_long_word(word, program);
      i += entry != nullptr ? entry->words_taken : 0;
    } else {
      i += words_after_letters(word + 1, program);
    }
  }
  return 0;
}

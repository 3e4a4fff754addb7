// The command line as a Linux utility reads it (the POSIX utility syntax
// guidelines), and what every program says about itself on it: its
// version and its authors. zorvel, the replay of a recording and the
// recorder read their words with it; the replay of an OS/2 status buffer
// keeps OS/2's rules, which only the driver knows.
#pragma once

#include <string>

// One thing the words say, in the order they say it.
enum class command_item_kind {
  letter,       // one letter of an option word: "-tp" gives t, then p
  long_option,  // a word that starts with "--", "--" alone excepted
  operand,      // any other word, and every word after "--"
  end,
};

struct command_item {
  command_item_kind kind = command_item_kind::end;
  char letter = 0;             // the letter, for a letter
  const char* word = nullptr;  // the whole word the item comes from
};

// Reads argv[1] to argv[argc - 1]. A word of "-" and a letter followed by
// more letters are read as the guidelines have them; "/" starts nothing.
struct command_line_reader {
  int argc = 0;
  char** argv = nullptr;
  int next = 1;                   // the next word to read
  const char* letters = nullptr;  // the rest of the option word being read
  bool options_ended = false;     // a "--" was read
};

command_item next_command_item(command_line_reader& reader);

// Whether the item is the long option `name` ("--help", "--version").
bool is_long_option(const command_item& item, const char* name);

// The word an option letter takes, as the guidelines have it: the rest of
// its word when the letter is not the last ("-uroot"), else the next word,
// whatever it starts with ("-u root"); nullptr when no word is left. Read
// right after the letter's item.
const char* take_option_word(command_line_reader& reader);

// The native version, from the project's; an OS/2 banner shows its own.
extern const char native_version[];

// What the programs are, as the OS/2 banner and --version say it.
extern const char listing_description[];
extern const char authors_line[];

// The two lines of an argument refused under native conventions, the word
// shown as a name is (every character not printable in the locale as ?),
// and the program's own name in the second.
std::string invalid_argument_message(const char* program, const char* word);

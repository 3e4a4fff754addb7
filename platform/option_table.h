// The listing programs' options, zorvel's and zorvel-replay's, in one
// table: what the driver reads, what the usage texts list, and what the
// replay skips while it looks for FILE all come from it, so that an
// option is added in one place.
#pragma once

#include <span>
#include <string>

// The programs an option belongs to.
enum class listing_program { zorvel, replay };

// What an option does, which the driver turns into a setting.
enum class option_effect {
  keep_order,         // -n
  paths,              // -p
  tree,               // -t
  help,               // -h, -?, --help
  version,            // --version
  ancestors,          // -s
  no_kernel_threads,  // -k
  arguments,          // -a
  json,               // -J, --json
  users,              // -u USER[,USER...]
  about,              // --about: taken by the replay itself
  diff,               // --diff OLD NEW: taken by the replay itself
};

// The rules an option counts under: native only, or OS/2's as well.
enum class option_conventions { native, native_and_os2 };

struct option_entry {
  const char* long_name;  // "--help"; nullptr for none
  // Its line in the usage: the words shown, then what it does; an entry
  // with no words is shown on another entry's line (-? on -h's).
  const char* usage_words;
  const char* usage_text;
  int words_taken;  // the words that follow it: 1 for -u USER, 2 for --diff OLD NEW
  option_conventions conventions;
  option_effect effect;
  char letter;       // 0 for a long option alone
  bool either_case;  // -N counts as -n
  bool in_zorvel;
  bool in_replay;
};

std::span<const option_entry> listing_options();

// The option that `letter` stands for in `program`, under native
// conventions or OS/2's; nullptr for none.
const option_entry* option_of_letter(char letter, listing_program program, bool os2_rules);

// The long option that `word` is ("--help"), in `program`; nullptr for none.
const option_entry* option_of_long_word(const char* word, listing_program program);

// The usage's lines of the options of `program`, one for each, in the
// table's order.
std::string options_usage(listing_program program);

// The synopsis' options of `program`, as its usage's first line shows
// them: "[-npstkaJ] [-u USER[,USER...]]". The usage, the version, and the
// replay's own long options are shown apart.
std::string options_synopsis(listing_program program);

// The words of the command line of `program` from argv[1], skipping each
// option's own words (attached, "-uroot", or the next ones, "-u root"):
// the index of the first operand, of the word after "--", or 0 for none.
int first_operand_index(int argc, char** argv, listing_program program);

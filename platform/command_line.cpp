/*
 * Splits argv into items, one per call, with the position kept in the caller's reader: next counts
 * words, letters points into a partly read option word. take_option_word moves the same position,
 * so a value it takes is not read again as an item.
 */
#include "platform/command_line.h"

#include <cstring>

#include "platform/locale_text.h"

namespace {

// A lone "-" fails this test and so comes out as an operand.
bool is_option_word(const char* word) {
  return word[0] == '-' && word[1] != '\0';
}

}  // namespace

command_item next_command_item(command_line_reader& reader) {
  if (reader.letters != nullptr && *reader.letters != '\0') {
    // next moved past this word when its first letter was given, hence the - 1.
    const char* word = reader.argv[reader.next - 1];
    return {command_item_kind::letter, *reader.letters++, word};
  }
  reader.letters = nullptr;
  while (reader.next < reader.argc) {
    const char* word = reader.argv[reader.next++];
    if (reader.options_ended || !is_option_word(word)) {
      return {command_item_kind::operand, 0, word};
    }
    if (std::strcmp(word, "--") == 0) {
      reader.options_ended = true;
      continue;
    }
    if (word[1] == '-') {
      return {command_item_kind::long_option, 0, word};
    }
    // At least one letter follows here. After "-t", letters rests on the terminator, which sends
    // the next call on to a new word.
    reader.letters = word + 1;
    return {command_item_kind::letter, *reader.letters++, word};
  }
  return {};
}

bool is_long_option(const command_item& item, const char* name) {
  return item.kind == command_item_kind::long_option && std::strcmp(item.word, name) == 0;
}

const char* take_option_word(command_line_reader& reader) {
  if (reader.letters != nullptr && *reader.letters != '\0') {
    const char* attached = reader.letters;
    // Without this, the "root" of "-uroot" would come out again as four letters.
    reader.letters = nullptr;
    return attached;
  }
  reader.letters = nullptr;
  // A "--" taken here is a value and does not set options_ended.
  return reader.next < reader.argc ? reader.argv[reader.next++] : nullptr;
}

const char native_version[] = ZORVEL_VERSION;

const char listing_description[] = "Lists the processes and their threads";
const char authors_line[] = "Written by the zorvel developers; free to use and copy.";

std::string invalid_argument_message(const char* program, const char* word) {
  return "Invalid argument \"" + printable_copy(word) + "\"!\nTry '" + program +
         " --help' for more information.\n";
}

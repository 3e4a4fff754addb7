// Text in the user's locale, for the layers that follow Linux's
// conventions: what the locale's character set is, names made safe for a
// terminal, and a name's width in display columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The character set of the locale named by the environment (LC_ALL,
// LC_CTYPE, LANG), read once.
enum class locale_charset { utf8, ascii, other };
locale_charset user_charset();

// Sets up the locale named by the environment now, once, with everything
// its conversions load: glibc loads the module that converts a character
// set such as ISO-8859-1 or EUC-JP at the first conversion, and a sandbox
// that refuses to load code would then leave every character above ASCII
// unreadable. The sandbox's first step calls it before it limits the
// system calls.
void prepare_locale_text();

// The Unicode version of the table behind is_format_or_ignorable.
extern const char format_or_ignorable_unicode_version[];

// Whether `code` is of general category Cf or a
// Default_Ignorable_Code_Point: a character that shows nothing, or changes
// how the text around it shows (the bidirectional controls, the
// zero-width characters, U+FEFF, the variation selectors, the Hangul
// fillers), so that a name holding one could look like another or show
// reversed.
bool is_format_or_ignorable(std::uint32_t code);

// A name made printable: its bytes and the display columns it takes.
struct printable_text {
  std::size_t length;
  std::size_t columns;
};

// Writes `name` (`length` bytes) to `out` with every character that is
// not printable in the locale or is_format_or_ignorable, and every byte
// that is not part of a valid character, shown as one '?' (one column).
// `out` has room for `length` + 1 bytes: the result is never longer.
// Returns its length and columns; `out` is NUL-terminated.
printable_text make_printable(const char* name, std::size_t length, char* out);

// `name` made printable as make_printable does, for a message that
// names a file: a file's name holds whatever bytes its maker chose, as a
// process's name does, and must not act on the terminal that shows it.
std::string printable_copy(std::string_view name);

// Copies the longest start of `name`, made printable as make_printable
// does (each '?' one column wide), that takes at most `columns` display
// columns, without splitting a character, then pads it with spaces to
// `columns` columns; at most `size` - 1 bytes and a NUL.
void fit_columns_in_locale(const char* name, int columns, char* out, std::size_t size);

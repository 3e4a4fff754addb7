// Text in the user's locale, for the layers that follow Linux's
// conventions: what the locale's character set is, names made safe for a
// terminal, and a name's width in display columns.
#pragma once

#include <cstddef>

// The character set of the locale named by the environment (LC_ALL,
// LC_CTYPE, LANG), read once.
enum class locale_charset { utf8, ascii, other };
locale_charset user_charset();

// Writes `name` (`length` bytes) to `out` with every character that is
// not printable in the locale, and every byte that is not part of a valid
// character, shown as one '?'. `out` has room for `length` + 1 bytes: the
// result is never longer. Returns its length; `out` is NUL-terminated.
std::size_t make_printable(const char* name, std::size_t length, char* out);

// Copies the longest start of `name` (made printable) that takes at most
// `columns` display columns, without splitting a character, then pads it
// with spaces to `columns` columns; at most `size` - 1 bytes and a NUL.
void fit_columns_in_locale(const char* name, int columns, char* out, std::size_t size);

// A name laid out in a column of the listing.
#pragma once

#include <cstddef>

// A name cut and padded to a number of columns, ready for "%s".
struct name_field {
  char text[128];
};

// `name` cut after `columns` columns and padded with spaces to `columns`,
// as it shows on standard output (never more than the field holds). Under
// native conventions a column is a display column of the locale, and
// `width` is the columns the whole name takes there, so that a name that
// fits is only padded; under OS/2's a column is a byte, shown as the
// streams show a name's bytes.
void fit_to_columns(const char* name, std::size_t width, int columns, name_field& field);

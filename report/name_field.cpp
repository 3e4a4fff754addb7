/*
 * Fits a name to a column count, by display width under native conventions and by bytes otherwise;
 * the byte form is cut before its conversion for standard output, which can change its length.
 */
#include "report/name_field.h"

#include <cstdio>
#include <cstring>

#include "platform/locale_text.h"
#include "platform/streams.h"

namespace {

void fit_to_display_columns(const char* name, std::size_t width, int columns, name_field& field) {
  auto room = static_cast<std::size_t>(columns);
  std::size_t length = std::strlen(name);
  // Testing width first keeps room - width from wrapping. A 2-byte, 1-column name in 25 columns
  // gets 24 blanks: 26 bytes, plus the NUL.
  if (width <= room && length + (room - width) < sizeof field.text) {
    std::memcpy(field.text, name, length);
    std::memset(field.text + length, ' ', room - width);
    field.text[length + room - width] = '\0';
    return;
  }
  fit_columns_in_locale(name, columns, field.text, sizeof field.text);
}

// A column per byte: each byte shows as one character.
void fit_to_bytes(const char* name, int columns, name_field& field) {
  // The precision cuts a long name, the width pads a short one.
  char cut[sizeof field.text];
  (void)std::snprintf(cut, sizeof cut, "%-*.*s", columns, columns, name);
  (void)show_name_in(standard_output, cut, std::strlen(cut), field.text, sizeof field.text);
}

}  // namespace

void fit_to_columns(const char* name, std::size_t width, int columns, name_field& field) {
  if (stream_conventions() == text_conventions::native) {
    fit_to_display_columns(name, width, columns, field);
  } else {
    fit_to_bytes(name, columns, field);
  }
}

// The program's two text streams, written with the conventions of the
// system whose snapshot is shown. Output is buffered and delivered in full
// by end_program on every path.
#pragma once

#include <cstddef>

enum text_stream { standard_output, standard_error };

enum class text_conventions {
  // Every LF reaches the file as CR LF; the box bytes of the program's
  // own texts are code page 437 (shown as UTF-8 on a UTF-8 terminal);
  // names are bytes, and a name column counts bytes.
  os2,
  // LF stays LF; the box bytes become the locale's box characters (ASCII
  // outside UTF-8); a name column counts display columns.
  native,
};

// Sets the conventions the streams write with. The driver sets them once,
// from its layer, before the banner; what is written before that (a
// layer's answer to its own command line) follows native conventions.
void set_stream_conventions(text_conventions conventions);

// The conventions the streams write with, for texts whose layout depends
// on them.
text_conventions stream_conventions();

// Formats with the printf rules. `own_format` is the program's own text;
// the arguments (names, echoed arguments) are data and are never translated.
void stream_printf(text_stream stream, const char* own_format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes `length` bytes of the program's own text without formatting.
void stream_write(text_stream stream, const char* own_text, std::size_t length);

// Names and paths are data: the streams show them as the stream's rules
// for names have it. Under OS/2's conventions a terminal sees each byte as
// its code page 437 character in the locale (a control byte, and in a
// locale other than UTF-8 every byte of 0x80 and above, as '?'); a pipe or
// a file gets the bytes as they are. Under native conventions the layer
// has already made them printable.

// Writes a name or a path.
void stream_name(text_stream stream, const char* name);

// A name cut and padded to a number of display columns, ready for "%s".
struct name_field {
  char text[128];
};

// `name` cut after `columns` columns and padded with spaces to `columns`,
// as it shows on standard output (never more than the field holds).
// `width` is the columns the whole name takes under native conventions,
// where a name that fits is only padded.
void fit_to_columns(const char* name, std::size_t width, int columns, name_field& field);

// Delivers what is buffered for both streams now.
void flush_streams();

// Delivers both streams and ends the program. When standard output could not
// be written, says so on standard error and ends with status 1 instead.
[[noreturn]] void end_program(int status);

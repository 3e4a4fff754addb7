// The program's two text streams, written with the conventions of the
// system whose snapshot is shown. Output is buffered and delivered in full
// by end_program (platform/fatal.h) on every path.
#pragma once

#include <cstddef>

enum text_stream { standard_output, standard_error };

enum class text_conventions {
  // Every LF reaches the file as CR LF; the program's own text is read as
  // code page 437 (as UTF-8 on a UTF-8 terminal); names are bytes, and a
  // name column counts bytes.
  os2,
  // LF stays LF; the program's own text is read in the locale's character
  // set; a name column counts display columns.
  native,
};

// Sets the conventions the streams write with. The driver sets them once,
// from its layer, before the banner; what is written before that (a
// layer's answer to its own command line) follows native conventions.
void set_stream_conventions(text_conventions conventions);

// The conventions the streams write with, for texts whose layout depends
// on them.
text_conventions stream_conventions();

// The character set in which a stream's reader reads the program's own
// text, decided when the conventions are set: before the sandbox, whose
// filter refuses the call that asks for a terminal. Under OS/2's it
// is UTF-8 on a terminal in a UTF-8 locale, and otherwise code page 437,
// the bytes as OS/2 writes them; standard error is always code page 437.
// Under native conventions it is UTF-8 in a UTF-8 locale, and otherwise
// ASCII, the part that every other character set holds.
enum class text_charset { code_page_437, utf8, ascii };
text_charset stream_charset(text_stream stream);

// Formats with the printf rules. The program's own text, in the format and
// in the arguments alike, goes out as it is, apart from the line ends.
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

// Writes the `length` bytes of `name` into `out` as stream_name would show
// them on `stream`, for a text that is laid out before it is written.
// Stops before the first shown character that would leave no room for the
// NUL in `size` bytes; returns the length, without the NUL.
std::size_t show_name_in(text_stream stream, const char* name, std::size_t length, char* out,
                         std::size_t size);

// Delivers what is buffered for both streams now. False when standard
// output could not be written, now or before: what it shows is not whole.
bool flush_streams();

// The characters that draw the report's lines: one set of them for each
// form a line can take, and the set that standard output's reader reads.
#pragma once

struct line_glyphs {
  const char* vertical;            // the tree's bar
  const char* horizontal;          // the tree's branches and the bracket's line
  const char* down_and_right;      // the bracket's left corner
  const char* down_and_left;       // the bracket's right corner
  const char* up_and_right;        // the tree's last branch below a parent
  const char* vertical_and_right;  // the tree's branch with more below it
};

// Code page 437's line bytes, as OS/2 writes them.
extern const line_glyphs code_page_437_glyphs;
// Unicode's box-drawing characters, in UTF-8.
extern const line_glyphs utf8_glyphs;
// The nearest ASCII characters.
extern const line_glyphs ascii_glyphs;

// The set for the character set the streams found standard output's reader
// to read (stream_charset), so for the conventions in force.
const line_glyphs& output_glyphs();

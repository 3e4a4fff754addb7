#include "report/glyphs.h"

#include "platform/streams.h"

const line_glyphs code_page_437_glyphs{"\xB3", "\xC4", "\xDA", "\xBF", "\xC0", "\xC3"};

const line_glyphs utf8_glyphs{"\u2502", "\u2500", "\u250C", "\u2510", "\u2514", "\u251C"};

// A corner and a tee are the same '+', the last branch a '`'.
const line_glyphs ascii_glyphs{"|", "-", "+", "+", "`", "+"};

const line_glyphs& output_glyphs() {
  switch (stream_charset(standard_output)) {
    case text_charset::utf8:
      return utf8_glyphs;
    case text_charset::ascii:
      return ascii_glyphs;
    case text_charset::code_page_437:
      break;
  }
  return code_page_437_glyphs;
}

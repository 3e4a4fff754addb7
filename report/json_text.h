// The pieces of a JSON document that hold outside text or a moment: a
// string made valid JSON and valid UTF-8 whatever its bytes, and a moment
// in RFC 3339's form, in UTC to the millisecond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most bytes that `length` bytes take as a JSON string: a byte that
// becomes an escape takes six, and no character takes more than six for
// each of its bytes (a character of four bytes escaped is a surrogate
// pair, twelve), nor a replacement more than three for its one or more;
// then the two quotes.
constexpr std::size_t json_string_room(std::size_t length) {
  return 6 * length + 2;
}

// Writes `bytes` at `out` as one JSON string, its quotes included, and
// returns the end of what it wrote; `out` must have
// json_string_room(bytes.size()) bytes of room. Valid UTF-8 is kept; each
// maximal ill-formed part becomes one U+FFFD; '"' and '\' are escaped,
// and every character that must not reach a terminal raw becomes a
// \uXXXX escape (docs/json.md, "Strings"). Written in place, so that a
// document's string costs one copy, into the document's own buffer.
char* write_json_string(char* out, std::string_view bytes);

// The same string, appended to `out`.
void append_json_string(std::string& out, std::string_view bytes);

// `nanoseconds` since the epoch as "2026-12-30T22:31:05.120Z", cut (not
// rounded) to the millisecond. Every count has one, from
// 1970-01-01T00:00:00.000Z to 2554-07-21T23:34:33.709Z.
std::string utc_moment(std::uint64_t nanoseconds);

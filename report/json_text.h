// The pieces of a JSON document that hold outside text or a moment: a
// string made valid JSON and valid UTF-8 whatever its bytes, and a moment
// in RFC 3339's form, in UTC to the millisecond.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends `bytes` to `out` as one JSON string, its quotes included. Valid
// UTF-8 is kept; each maximal ill-formed part becomes one U+FFFD; '"' and
// '\' are escaped, and every character that must not reach a terminal raw
// becomes a \uXXXX escape (docs/json.md, "Strings").
void append_json_string(std::string& out, std::string_view bytes);

// `nanoseconds` since the epoch as "2026-12-30T22:31:05.120Z", cut (not
// rounded) to the millisecond. Every count has one, from
// 1970-01-01T00:00:00.000Z to 2554-07-21T23:34:33.709Z.
std::string utc_moment(std::uint64_t nanoseconds);

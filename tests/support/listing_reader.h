// Reads the rows and tree lines back out of the program's output, for
// tests whose input is a live system rather than a known snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct listing_row {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t mod_no = 0;
  std::string name;  // trailing padding removed
  unsigned children = 0;
  int run = 0;
  int ready = 0;
  int block = 0;
  int other = 0;
  std::string text;  // the whole row
  std::string path;  // the line under the row with -p, without its indent
  // PID, PPID and Mod# as the row prints them, without their blanks.
  std::array<std::string, 3> printed_ids;
};

// The output's lines, split at LF or CR LF.
std::vector<std::string> output_lines(const std::string& out);

// The rows of a listing, keyed by pid, each with its path line when the
// listing was printed with -p. Every column is found where the listing's
// own header puts it, so ids of any width read alike; a name counts one
// byte a column, as in the C locale. The header tells the form: OS/2's
// (ids of four hexadecimal digits under titles at their left, rows padded
// to their last column) or the native one (decimal ids right-aligned under
// right-aligned titles, every value under its title, and no row ending in
// a blank). False (with a reason) when the header or a row is not in its
// form.
bool read_listing(const std::string& out, std::map<std::uint32_t, listing_row>& rows,
                  std::string& problem);

// The rows of a listing as read_listing reads them, for a test that
// only needs them: when the listing cannot be read, a failure of the
// calling test at the caller's line, with `context` before the reason,
// and no rows. (The compilers' builtins name the caller, as
// std::source_location would where the C++ library and clang agree on it.)
std::map<std::uint32_t, listing_row> listing_rows(const std::string& out,
                                                  const std::string& context = "",
                                                  const char* file = __builtin_FILE(),
                                                  int line = __builtin_LINE());

// A row as two listings taken one after the other show it alike while
// its process still runs between its commands (a shell): all but how its
// threads split among the states, whose sum stays.
std::string without_thread_states(const listing_row& row);

// True when every line after "PID 0001" (OS/2's) or "PID 1" (native) is
// columns, a branch and a name with its pid, in four hexadecimal digits or
// in decimal; otherwise `problem` names the first bad line.
bool tree_is_well_formed(const std::string& out, std::string& problem);

}  // namespace test_support

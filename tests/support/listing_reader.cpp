#include "listing_reader.h"

#include <gtest/gtest.h>

#include <regex>

namespace test_support {

namespace {

// Where a column of the listing is, from the run of dashes under its title.
struct column {
  std::size_t start = 0;
  std::size_t width = 0;
};

// The two forms a listing takes. OS/2's: ids of four hexadecimal digits,
// zero-filled, under titles at their left; a value wider than its column
// widens only its own row, and every row is padded to its last column.
// The native one: decimal ids, each right-aligned under a right-aligned
// title; every value in the column the header gives it, and no row ends
// in a blank.
enum class listing_form { os2, native };

const char* const titles[] = {"PID", "PPID",  "Mod#",  "Process Name", "Chld",
                              "Run", "Ready", "Block", "Other"};
constexpr std::size_t column_count = sizeof titles / sizeof titles[0];
constexpr std::size_t id_count = 3;
constexpr std::size_t name_column = 3;

bool titled_at(const std::string& title_line, std::size_t at, const char* title) {
  return title_line.compare(at, std::string(title).size(), title) == 0;
}

// Which form the id titles show: all three at the start of their dashes,
// or all three at their end.
bool read_form(const std::string& title_line, const std::vector<column>& columns,
               listing_form& form) {
  bool left = true;
  bool right = true;
  for (std::size_t k = 0; k < id_count; ++k) {
    std::size_t length = std::string(titles[k]).size();
    left = left && titled_at(title_line, columns[k].start, titles[k]);
    right = right && titled_at(title_line, columns[k].start + columns[k].width - length, titles[k]);
  }
  form = left ? listing_form::os2 : listing_form::native;
  return left != right;
}

// The columns as the header's second and third lines lay them out: each
// title stands over its own run of dashes, and the three id columns share
// one width, four digits under OS/2's conventions and 4 to 10 under
// native ones.
bool read_columns(const std::string& title_line, const std::string& dash_line,
                  std::vector<column>& columns, listing_form& form, std::string& problem) {
  columns.clear();
  for (std::size_t at = 0; at < dash_line.size();) {
    if (dash_line[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = dash_line.find_first_not_of('-', at);
    end = end == std::string::npos ? dash_line.size() : end;
    if (end == at) {
      break;
    }
    columns.push_back({at, end - at});
    at = end;
  }
  problem = "header not in form: [" + title_line + "] over [" + dash_line + "]";
  if (columns.size() != column_count || dash_line.find_first_not_of("- ") != std::string::npos ||
      title_line.size() > dash_line.size() || !read_form(title_line, columns, form)) {
    return false;
  }
  for (std::size_t k = id_count; k < column_count; ++k) {
    if (!titled_at(title_line, columns[k].start, titles[k])) {
      return false;
    }
  }
  std::size_t id_width = columns[0].width;
  bool width_in_form = form == listing_form::os2 ? id_width == 4 : id_width >= 4 && id_width <= 10;
  return columns[0].start == 0 && width_in_form && columns[1].width == id_width &&
         columns[2].width == id_width;
}

bool all_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool all_spaces(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

// One of the four tally fields of an OS/2 row, which share one width of 6
// or more: all spaces for 0, otherwise two spaces, the value right-aligned
// and a space.
bool read_tally(const std::string& field, int& value) {
  if (all_spaces(field)) {
    value = 0;
    return true;
  }
  std::size_t number = field.find_first_not_of(' ');
  std::size_t end = field.find_first_not_of("-0123456789", number);
  if (number < 2 || end != field.size() - 1 || field[end] != ' ' || end == number) {
    return false;
  }
  value = std::stoi(field.substr(number, end - number));
  return true;
}

void read_name(const std::string& line, const column& name, listing_row& row) {
  row.name = line.substr(name.start, name.width);
  row.name.erase(row.name.find_last_not_of(' ') + 1);
}

// One OS/2 row, at least as long as the header: the ids and the name where
// the header's columns are, then the child count and the four tallies,
// which move right when a value is wider than its field.
bool read_os2_row(const std::string& line, const std::vector<column>& columns, listing_row& row) {
  static const std::regex tail_form("  ( *[0-9]+)  (.*)");
  const column& name = columns[name_column];
  for (std::size_t k = 0; k < id_count; ++k) {
    std::string& id = row.printed_ids[k];
    id = line.substr(columns[k].start, columns[k].width);
    std::size_t gap = columns[k].start + columns[k].width;
    if (!all_hex(id) || id.size() != columns[k].width ||
        !all_spaces(line.substr(gap, columns[k + 1].start - gap))) {
      return false;
    }
  }
  std::smatch tail;
  std::string rest = line.substr(name.start + name.width);
  if (!std::regex_match(rest, tail, tail_form)) {
    return false;
  }
  std::string tallies = tail[2];
  std::size_t width = tallies.size() / 4;
  if (width < 6 || tallies.size() % 4 != 0) {
    return false;
  }
  std::size_t at = 0;
  for (int* count : {&row.run, &row.ready, &row.block, &row.other}) {
    if (!read_tally(tallies.substr(at, width), *count)) {
      return false;
    }
    at += width;
  }
  row.pid = static_cast<std::uint32_t>(std::stoul(row.printed_ids[0], nullptr, 16));
  row.ppid = static_cast<std::uint32_t>(std::stoul(row.printed_ids[1], nullptr, 16));
  row.mod_no = static_cast<std::uint32_t>(std::stoul(row.printed_ids[2], nullptr, 16));
  read_name(line, name, row);
  row.children = static_cast<unsigned>(std::stoul(tail[1]));
  return true;
}

// A decimal number right-aligned in `field`: blanks, its digits without a
// leading zero, then `trail` blanks. Its digits go to `digits`.
bool read_right_aligned(const std::string& field, std::size_t trail, std::string& digits) {
  static const std::regex number_form(" *(0|[1-9][0-9]*)( *)");
  std::smatch number;
  if (!std::regex_match(field, number, number_form) ||
      static_cast<std::size_t>(number[2].length()) != trail) {
    return false;
  }
  digits = number[1];
  return true;
}

// One native row: every value in its column, the ids right-aligned and
// decimal, a tally of 0 blank, and nothing after the last value, so that
// the row ends in no blank; the row padded with blanks to the dashes'
// length shows each column in full.
bool read_native_row(const std::string& line, const std::vector<column>& columns,
                     std::size_t dashes, listing_row& row) {
  if (line.empty() || line.back() == ' ' || line.size() > dashes) {
    return false;
  }
  std::string padded = line + std::string(dashes - line.size(), ' ');
  auto field = [&padded, &columns](std::size_t k) {
    return padded.substr(columns[k].start, columns[k].width);
  };
  for (std::size_t k = 0; k + 1 < column_count; ++k) {
    std::size_t gap = columns[k].start + columns[k].width;
    if (!all_spaces(padded.substr(gap, columns[k + 1].start - gap))) {
      return false;
    }
  }
  for (std::size_t k = 0; k < id_count; ++k) {
    if (!read_right_aligned(field(k), 0, row.printed_ids[k])) {
      return false;
    }
  }
  std::string children;
  if (!read_right_aligned(field(name_column + 1), 1, children)) {
    return false;
  }
  std::size_t k = name_column + 2;
  for (int* count : {&row.run, &row.ready, &row.block, &row.other}) {
    std::string tally = field(k++);
    std::string digits = "0";
    if (!all_spaces(tally) &&
        (tally[0] != ' ' || !read_right_aligned(tally, 1, digits) || digits == "0")) {
      return false;
    }
    *count = std::stoi(digits);
  }
  row.pid = static_cast<std::uint32_t>(std::stoul(row.printed_ids[0]));
  row.ppid = static_cast<std::uint32_t>(std::stoul(row.printed_ids[1]));
  row.mod_no = static_cast<std::uint32_t>(std::stoul(row.printed_ids[2]));
  read_name(padded, columns[name_column], row);
  row.children = static_cast<unsigned>(std::stoul(children));
  return true;
}

}  // namespace

std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(out.substr(at));
      break;
    }
    std::size_t length = end - at;
    if (length > 0 && out[end - 1] == '\r') {
      --length;
    }
    lines.push_back(out.substr(at, length));
    at = end + 1;
  }
  return lines;
}

bool read_listing(const std::string& out, std::map<std::uint32_t, listing_row>& rows,
                  std::string& problem) {
  std::vector<std::string> lines = output_lines(out);
  std::vector<column> columns;
  listing_form form = listing_form::os2;
  if (lines.size() < 3) {
    problem = "fewer than the three header lines: [" + out + "]";
    return false;
  }
  if (!read_columns(lines[1], lines[2], columns, form, problem)) {
    return false;
  }
  const std::string path_indent(columns[name_column].start, ' ');
  listing_row* last = nullptr;
  for (std::size_t i = 3; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    if (line.compare(0, path_indent.size(), path_indent) == 0) {
      if (last == nullptr) {
        problem = "path line without its row: [" + line + "]";
        return false;
      }
      last->path = line.substr(path_indent.size());
      last = nullptr;
      continue;
    }
    listing_row row;
    bool read = form == listing_form::os2
                    ? line.size() >= lines[1].size() && read_os2_row(line, columns, row)
                    : read_native_row(line, columns, lines[2].size(), row);
    if (!read) {
      problem = "row not in form: [" + line + "]";
      return false;
    }
    row.text = line;
    last = &(rows[row.pid] = row);
  }
  return true;
}

std::map<std::uint32_t, listing_row> listing_rows(const std::string& out,
                                                  const std::string& context, const char* file,
                                                  int line) {
  std::map<std::uint32_t, listing_row> rows;
  std::string problem;
  if (!read_listing(out, rows, problem)) {
    ADD_FAILURE_AT(file, line) << context << (context.empty() ? "" : ": ") << problem;
    rows.clear();
  }
  return rows;
}

std::string without_thread_states(const listing_row& row) {
  return std::to_string(row.pid) + " " + std::to_string(row.ppid) + " " +
         std::to_string(row.mod_no) + " " + row.name + " " + std::to_string(row.children) + " " +
         std::to_string(row.run + row.ready + row.block + row.other) + " threads " + row.path;
}

bool tree_is_well_formed(const std::string& out, std::string& problem) {
  static const std::regex os2_entry(" .* \\(PID=[0-9a-f]{4}\\)");
  static const std::regex native_entry(" .* \\(PID=[1-9][0-9]*\\)");
  std::vector<std::string> lines = output_lines(out);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "PID 0001" && lines[i] != "PID 1") {
    ++i;
  }
  if (i == lines.size()) {
    problem = "no PID 0001 or PID 1 line";
    return false;
  }
  const std::regex& entry_text = lines[i] == "PID 1" ? native_entry : os2_entry;
  // The pieces in code page 437, in UTF-8 and in ASCII: column (bar,
  // blank), then branch (tee, corner).
  struct piece_set {
    std::string bar, blank, tee, corner;
  };
  static const piece_set sets[] = {
      {" \xB3   ", "     ", " \xC3\xC4\xC4\xC4", " \xC0\xC4\xC4\xC4"},
      {" \u2502   ", "     ", " \u251C\u2500\u2500\u2500", " \u2514\u2500\u2500\u2500"},
      {" |   ", "     ", " +---", " `---"}};
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    bool formed = false;
    for (const piece_set& set : sets) {
      std::size_t at = 0;
      while (line.compare(at, set.bar.size(), set.bar) == 0 ||
             line.compare(at, set.blank.size(), set.blank) == 0) {
        at += line.compare(at, set.bar.size(), set.bar) == 0 ? set.bar.size() : set.blank.size();
      }
      for (const std::string& branch : {set.tee, set.corner}) {
        formed = formed || (line.compare(at, branch.size(), branch) == 0 &&
                            std::regex_match(line.substr(at + branch.size()), entry_text));
      }
    }
    if (!formed) {
      problem = "tree line not in form: [" + line + "]";
      return false;
    }
  }
  return true;
}

}  // namespace test_support

#include "listing_reader.h"

#include <regex>

namespace snapshot_test {

namespace {

// The three ids share one width, of 4 to 8 digits; the four tallies share
// one of 6 or more characters.
const std::regex row_form(
    "([0-9a-f]{4,8})  ([0-9a-f]{4,8})  ([0-9a-f]{4,8})  (.{25})  ( *[0-9]+)  "
    "((?:  [ -]*[0-9]+ | {6,}){4})");

int tally_at(const std::string& tallies, std::size_t k) {
  std::size_t width = tallies.size() / 4;
  std::string field = tallies.substr(width * k, width);
  std::size_t digit = field.find_first_not_of(' ');
  return digit == std::string::npos ? 0 : std::stoi(field.substr(digit));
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
  for (std::size_t i = 3; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    std::smatch m;
    if (line.size() < 74 || !std::regex_match(line, m, row_form) ||
        m[1].length() != m[2].length() || m[1].length() != m[3].length() ||
        m[6].length() % 4 != 0) {
      problem = "row not in form: [" + line + "]";
      return false;
    }
    listing_row row;
    row.pid = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    row.ppid = static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16));
    row.mod_no = static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16));
    row.name = m[4];
    row.name.erase(row.name.find_last_not_of(' ') + 1);
    row.children = static_cast<unsigned>(std::stoul(m[5]));
    std::string tallies = m[6];
    row.run = tally_at(tallies, 0);
    row.ready = tally_at(tallies, 1);
    row.block = tally_at(tallies, 2);
    row.other = tally_at(tallies, 3);
    row.text = line;
    rows[row.pid] = row;
  }
  return true;
}

bool tree_is_well_formed(const std::string& out, std::string& problem) {
  static const std::regex entry_text(" .* \\(PID=[0-9a-f]{4,8}\\)");
  std::vector<std::string> lines = output_lines(out);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "PID 0001") {
    ++i;
  }
  if (i == lines.size()) {
    problem = "no PID 0001 line";
    return false;
  }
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

}  // namespace snapshot_test

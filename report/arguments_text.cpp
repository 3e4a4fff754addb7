/*
 * Turns the NUL-separated arguments of an entry into one line of text: the end is trimmed, the
 * start chosen, and a copy joined and made printable into the caller's vector, so the entry itself
 * is never changed.
 */
#include "report/arguments_text.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/locale_text.h"

namespace {

constexpr std::string_view cut_mark = "...";

bool bracketed(std::string_view name) {
  return name.size() >= 2 && name.front() == '[' && name.back() == ']';
}

void append(std::vector<char>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

void show_command_line(const proc_entry& entry, arguments_from from, std::vector<char>& out) {
  out.clear();
  std::string_view line(entry.arguments != nullptr ? entry.arguments : "",
                        entry.arguments != nullptr ? entry.arguments_length : 0);
  while (!line.empty() && line.back() == '\0') {
    line.remove_suffix(1);
  }
  if (from == arguments_from::after_program) {
    std::size_t end_of_program = line.find('\0');
    // "sh\0-c\0ls" becomes "-c\0ls"; a line with no NUL left is the program alone and leaves
    // nothing, without falling back to the name.
    line.remove_prefix(end_of_program == std::string_view::npos ? line.size() : end_of_program + 1);
  } else if (line.empty() && !entry.arguments_cut) {
    // A cut line does not come here even when all that was kept of it is NULs: it shows as "..."
    // alone.
    std::string_view name(entry.name);
    if (!bracketed(name)) {
      out.push_back('[');
    }
    append(out, name);
    if (!bracketed(name)) {
      out.push_back(']');
    }
    return;
  }
  // Joined first, then made printable whole: a character whose bytes a
  // NUL split is then one '?', as a name's would be.
  std::vector<char> joined(line.begin(), line.end());
  for (char& c : joined) {
    c = c == '\0' ? ' ' : c;
  }
  if (!joined.empty()) {
    out.resize(joined.size() + 1);
    printable_text shown = make_printable(joined.data(), joined.size(), out.data());
    out.resize(shown.length);
  }
  // The mark goes on after the resize to the printable length, which would otherwise drop it.
  if (entry.arguments_cut) {
    append(out, cut_mark);
  }
}

/*
 * Splits a stat line in place: the command is found by its parentheses, then one cursor moves
 * forward through the later fields, converting the wanted ones and stepping over the others. The
 * naming functions work on views and allocate nothing. So the stat line, the link target and the
 * buffer given for a bracketed name must outlive the views returned.
 */
#include "layers/linux/proc_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr unsigned long kernel_thread_flag = 0x00200000UL;  // PF_KTHREAD

// Reads an unsigned decimal field and the space after it; false on
// anything else, a sign included.
bool next_number(const char*& at, unsigned long& value) {
  // strtoul alone would skip leading blanks and take a sign, so the first byte must be a digit.
  if (*at < '0' || *at > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(at, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) {
    return false;
  }
  // A newline or NUL is not passed, so a further read there fails instead of running past the
  // line.
  at = *end == ' ' ? end + 1 : end;
  return true;
}

// Passes a decimal field that may be negative (tty_nr, tpgid) and the
// space after it, without converting it.
bool skip_field(const char*& at) {
  if (*at == '-') {
    ++at;
  }
  const char* digits = at;
  while (*at >= '0' && *at <= '9') {
    ++at;
  }
  if (at == digits || *at != ' ') {
    return false;
  }
  ++at;
  return true;
}

// The fields of a stat line that are read, by their numbers in proc(5).
constexpr int stat_field_ppid = 4;
constexpr int stat_field_session = 6;
constexpr int stat_field_flags = 9;
constexpr int stat_field_num_threads = 20;
constexpr int stat_field_start_time = 22;

// Reads field `wanted` into `value`, `at` being at field `field`, and
// leaves both at the field after it.
bool read_stat_field(const char*& at, int& field, int wanted, unsigned long& value) {
  // The cursor only moves forward, so callers ask for fields in ascending order: after ppid (4)
  // `field` is 5, and asking for 6 skips one field.
  for (; field < wanted; ++field) {
    if (!skip_field(at)) {
      return false;
    }
  }
  ++field;
  return next_number(at, value);
}

std::string_view after_last_slash(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool parse_stat(const char* line, process_stat& stat) {
  const char* open = std::strchr(line, '(');
  const char* close = std::strrchr(line, ')');
  // The tests run left to right, so a line that ends early stops them at its NUL before close[3]
  // is read.
  if (open == nullptr || close == nullptr || close < open || close[1] != ' ' || close[2] == '\0' ||
      close[3] != ' ') {
    return false;
  }
  stat.command = std::string_view(open + 1, static_cast<std::size_t>(close - open - 1));
  stat.state = close[2];
  // Passes the parenthesis, a space, the state and another space, to the first digit of ppid.
  const char* at = close + 4;
  int field = stat_field_ppid;
  return read_stat_field(at, field, stat_field_ppid, stat.ppid) &&
         read_stat_field(at, field, stat_field_session, stat.session) &&
         read_stat_field(at, field, stat_field_flags, stat.flags) &&
         read_stat_field(at, field, stat_field_num_threads, stat.threads) &&
         read_stat_field(at, field, stat_field_start_time, stat.start_time) &&
         stat.ppid <= UINT32_MAX && stat.session <= UINT32_MAX;
}

bool parse_loadavg_tasks(const char* line, unsigned long& tasks) {
  const char* at = line;
  for (int field = 0; field < 3; ++field) {
    while (*at != ' ' && *at != '\0') {
      ++at;
    }
    if (*at != ' ') {
      return false;
    }
    ++at;
  }
  const char* running = at;
  while (*at >= '0' && *at <= '9') {
    ++at;
  }
  if (at == running || *at != '/') {
    return false;
  }
  ++at;
  return next_number(at, tasks);
}

bool is_kernel_thread(unsigned long flags) {
  return (flags & kernel_thread_flag) != 0;
}

process_names kernel_thread_names(std::string_view command, char* out, std::size_t room) {
  // `room` must be at least 2, or the subtraction wraps. With 8, "kworker" is cut to 6 bytes and
  // gives "[kworke]", with no NUL after it.
  std::size_t length = std::min(command.size(), room - 2);
  out[0] = '[';
  std::memcpy(out + 1, command.data(), length);
  out[length + 1] = ']';
  std::string_view bracketed(out, length + 2);
  return process_names{bracketed, bracketed};
}

std::string_view program_base_name(std::string_view path) {
  constexpr std::string_view removed_mark = " (deleted)";
  if (path.size() > removed_mark.size() &&
      path.substr(path.size() - removed_mark.size()) == removed_mark) {
    path.remove_suffix(removed_mark.size());
  }
  return after_last_slash(path);
}

bool named_after_its_file(std::string_view command, std::string_view base_name) {
  constexpr std::size_t command_name_limit = 15;  // the kernel's 16 bytes less the NUL
  // "systemd-resolve" matches the file "systemd-resolved", whose first 15 bytes it is.
  return command == base_name.substr(0, command_name_limit);
}

process_names program_names(std::string_view command, std::string_view exe_target) {
  if (exe_target.empty()) {
    return process_names{command, command};
  }
  std::string_view base_name = program_base_name(exe_target);
  // The path keeps a " (deleted)" mark; only the name loses it.
  return process_names{exe_target, named_after_its_file(command, base_name) ? base_name : command};
}

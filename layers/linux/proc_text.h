// The texts of /proc as the reader takes them apart: a process's stat
// line, a thread's state, a pid's folder name, and the names a process is
// listed by. Nothing here reads a file, so each rule can be checked on
// any bytes; the reader (proc_files.h) hands over what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The digits of a 32-bit id.
constexpr std::size_t most_id_digits = 10;

// A decimal name of at most 32 bits, as pids are: digits only, no sign
// and no space. Called for every entry of every folder the scan lists.
inline bool parse_id(const char* name, std::uint32_t& id) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; name[digits] >= '0' && name[digits] <= '9'; ++digits) {
    if (digits == most_id_digits) {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(name[digits] - '0');
  }
  if (digits == 0 || name[digits] != '\0' || value > UINT32_MAX) {
    return false;
  }
  id = static_cast<std::uint32_t>(value);
  return true;
}

// Writes `id` in decimal and `suffix` after it, NUL-terminated; `out`
// has room for most_id_digits and the suffix with its NUL.
inline void write_id(std::uint32_t id, const char* suffix, char* out) {
  char digits[most_id_digits];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  while (count > 0) {
    *out++ = digits[--count];
  }
  std::strcpy(out, suffix);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): a literal
}

// "<id>/stat", from a name that parse_id accepted.
constexpr std::size_t stat_path_size = most_id_digits + sizeof "/stat";
inline void stat_path_of(const char* id_name, char (&path)[stat_path_size]) {
  std::size_t length = std::strlen(id_name);
  std::memcpy(path, id_name, length);
  std::memcpy(path + length, "/stat", sizeof "/stat");
}

// The fields of a process's stat line that the listing uses.
struct process_stat {
  std::string_view command;  // points into the line
  char state;
  unsigned long ppid;
  unsigned long session;
  unsigned long flags;
  unsigned long threads;
  unsigned long start_time;  // clock ticks since boot
};

// Parses a stat line: "pid (command) state ppid pgrp session tty tpgid
// flags ... num_threads itrealvalue starttime". The command may hold
// anything, ") " included, so it ends at the last ')'. False when a field
// up to starttime is missing or not a number, or ppid or session is wider
// than 32 bits.
bool parse_stat(const char* line, process_stat& stat);

// The count of tasks (threads) in a loadavg line, "0.00 0.01 0.05 1/180
// 1234": the number after the '/' of its fourth field. False where the
// line holds no such field.
bool parse_loadavg_tasks(const char* line, unsigned long& tasks);

// A thread's state: the byte after the stat line's last ')' and a space.
// Called for every thread.
inline bool parse_thread_state(const char* line, char& state) {
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
    return false;
  }
  state = close[2];
  return true;
}

// Threads by state, as the listing's columns count them.
struct thread_tally {
  std::int32_t run_count = 0;
  std::int32_t block_count = 0;
  std::int32_t other_count = 0;
};

// Whether no thread is counted: a process of such a tally is not listed.
inline bool tallied_none(const thread_tally& counts) {
  return counts.run_count == 0 && counts.block_count == 0 && counts.other_count == 0;
}

// Counts a thread of `state`: R runs; S, D and I wait; any other is other.
inline void tally(thread_tally& counts, char state) {
  switch (state) {
    case 'R':
      ++counts.run_count;
      break;
    case 'S':
    case 'D':
    case 'I':
      ++counts.block_count;
      break;
    default:
      ++counts.other_count;
      break;
  }
}

// What a process is listed by: its executable's full name and its name.
struct process_names {
  std::string_view path;
  std::string_view name;
};

// Whether the stat line's flags mark a kernel thread (PF_KTHREAD), which
// has no executable to read.
bool is_kernel_thread(unsigned long flags);

// A kernel thread's names, as ps shows them: "[command]" for both,
// written into `out` of `room` bytes (a command too long for it is cut).
process_names kernel_thread_names(std::string_view command, char* out, std::size_t room);

// The base name of the exe link's target, without the mark the kernel
// adds to it once the file is removed.
std::string_view program_base_name(std::string_view path);

// Whether the command name is the one the kernel gives a program it
// starts: the base name of its file, cut to 15 bytes. A script, a
// program started through a symlink and a process that renamed itself
// have a command name of their own.
bool named_after_its_file(std::string_view command, std::string_view base_name);

// A program's names: the exe link's target, and as its name the base name
// of its file where the command name was taken from it, otherwise the
// command name whole, as ps shows it. `exe_target` is "" where the link
// cannot be read: the command name is both then.
process_names program_names(std::string_view command, std::string_view exe_target);

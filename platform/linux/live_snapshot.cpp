#include "platform/linux/live_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint16_t result_unreadable = 1;
constexpr std::uint16_t result_too_large = 2;
constexpr std::uint16_t result_id_too_large = 3;

constexpr std::uint16_t state_running = 5;
constexpr std::uint16_t state_blocked = 2;  // with the ready flag (0x80) clear
constexpr std::uint16_t state_other = 0;
constexpr unsigned long kernel_thread_flag = 0x00200000UL;  // PF_KTHREAD
constexpr long largest_id = 0xFFFF;

constexpr std::size_t header_size = 24;
constexpr std::size_t process_size = 28;
constexpr std::size_t thread_size = 28;
constexpr std::size_t end_record_size = 4;
constexpr std::size_t module_size = 24;

// Every file is read into this one buffer. A stat line is far shorter.
char read_buffer[4096];

// An exe link that fills this is longer than any path and is not used.
char link_buffer[PATH_MAX + 1];

struct process_stat {
  std::string command;
  char state;
  long ppid;
  long session;
  unsigned long flags;
  long threads;
};

struct live_process {
  std::uint16_t pid;
  std::uint16_t ppid;
  std::uint32_t session;
  std::uint16_t module;
  std::vector<std::uint16_t> thread_states;
};

struct live_snapshot {
  std::vector<live_process> processes;
  std::vector<std::string> module_names;  // handle k + 1 is module_names[k]
  std::unordered_map<std::string, std::uint16_t> handles;
};

// Reads a small file below `dir` into read_buffer, NUL-terminated.
bool read_small_file(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::size_t used = 0;
  while (used < sizeof read_buffer - 1) {
    ssize_t got = read(fd, read_buffer + used, sizeof read_buffer - 1 - used);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got < 0) {
        used = 0;
      }
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  close(fd);
  read_buffer[used] = '\0';
  return used > 0;
}

// Reads a decimal field and the space after it; false on anything else.
bool next_number(const char*& at, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(at, &end, 10);
  if (end == at || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) {
    return false;
  }
  at = *end == ' ' ? end + 1 : end;
  return true;
}

bool skip_fields(const char*& at, int count) {
  long ignored = 0;
  for (int i = 0; i < count; ++i) {
    if (!next_number(at, ignored)) {
      return false;
    }
  }
  return true;
}

// Parses a stat line: "pid (command) state ppid pgrp session tty tpgid
// flags ... num_threads". The command may hold anything, ") " included,
// so it ends at the last ')'.
bool parse_stat(const char* line, process_stat& stat) {
  const char* open = std::strchr(line, '(');
  const char* close = std::strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open || close[1] != ' ' || close[2] == '\0' ||
      close[3] != ' ') {
    return false;
  }
  stat.command.assign(open + 1, close);
  stat.state = close[2];
  const char* at = close + 4;
  long pgrp = 0;
  long flags = 0;
  if (!next_number(at, stat.ppid) || !next_number(at, pgrp) || !next_number(at, stat.session) ||
      !skip_fields(at, 2) || !next_number(at, flags) || !skip_fields(at, 10) ||
      !next_number(at, stat.threads)) {
    return false;
  }
  stat.flags = static_cast<unsigned long>(flags);
  return true;
}

std::uint16_t thread_state(char state) {
  switch (state) {
    case 'R':
      return state_running;
    case 'S':
    case 'D':
    case 'I':
      return state_blocked;
    default:
      return state_other;
  }
}

// Control bytes would act on the terminal; they show as '?'.
std::string terminal_safe(std::string name) {
  for (char& c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = '?';
    }
  }
  return name;
}

// The executable's full name with '\' separators, or, where the link cannot
// be read, the command name; a kernel thread is shown as ps shows it.
std::string module_name(int dir, const process_stat& stat) {
  if ((stat.flags & kernel_thread_flag) != 0) {
    return terminal_safe("[" + stat.command + "]");
  }
  ssize_t length = readlinkat(dir, "exe", link_buffer, sizeof link_buffer);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof link_buffer) {
    return terminal_safe(stat.command);
  }
  std::string name(link_buffer, static_cast<std::size_t>(length));
  std::replace(name.begin(), name.end(), '/', '\\');
  return terminal_safe(name);
}

std::uint16_t module_handle(live_snapshot& snapshot, const std::string& name) {
  auto [found, added] =
      snapshot.handles.try_emplace(name, static_cast<std::uint16_t>(snapshot.handles.size() + 1));
  if (added) {
    snapshot.module_names.push_back(name);
  }
  return found->second;
}

bool is_decimal(const char* name) {
  return name[0] != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// A directory opened once, both to list it and to open files below it
// (through dirfd); nullptr if it cannot be opened.
DIR* open_directory(int at, const char* name) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    close(fd);
  }
  return directory;
}

// The numeric entries of a directory, ascending.
void list_ids(DIR* directory, std::vector<long>& ids) {
  ids.clear();
  while (dirent* entry = readdir(directory)) {
    if (is_decimal(entry->d_name)) {
      ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  std::sort(ids.begin(), ids.end());
}

// The states of a process's threads that are still there when read.
void read_thread_states(int process_dir, std::vector<std::uint16_t>& states) {
  DIR* tasks = open_directory(process_dir, "task");
  if (tasks == nullptr) {
    return;
  }
  static std::vector<long> tids;
  list_ids(tasks, tids);
  for (long tid : tids) {
    std::string path = std::to_string(tid) + "/stat";
    process_stat stat{};
    if (read_small_file(dirfd(tasks), path.c_str()) && parse_stat(read_buffer, stat)) {
      states.push_back(thread_state(stat.state));
    }
  }
  closedir(tasks);
}

enum class read_outcome { added, gone, id_too_large };

read_outcome read_process(int proc_dir, long pid, live_snapshot& snapshot) {
  if (pid > largest_id) {
    return read_outcome::id_too_large;
  }
  std::string name = std::to_string(pid);
  int dir = openat(proc_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return read_outcome::gone;
  }
  process_stat stat{};
  if (!read_small_file(dir, "stat") || !parse_stat(read_buffer, stat)) {
    close(dir);
    return read_outcome::gone;
  }
  if (stat.ppid < 0 || stat.ppid > largest_id) {
    close(dir);
    return read_outcome::id_too_large;
  }
  live_process process{static_cast<std::uint16_t>(pid),
                       static_cast<std::uint16_t>(stat.ppid),
                       static_cast<std::uint32_t>(stat.session),
                       0,
                       {}};
  if (stat.threads > 1) {
    read_thread_states(dir, process.thread_states);
  } else {
    process.thread_states.push_back(thread_state(stat.state));
  }
  process.module = module_handle(snapshot, module_name(dir, stat));
  close(dir);
  snapshot.processes.push_back(std::move(process));
  return read_outcome::added;
}

std::size_t snapshot_size(const live_snapshot& snapshot) {
  std::size_t size = header_size + end_record_size;
  for (const live_process& p : snapshot.processes) {
    size += process_size + thread_size * p.thread_states.size();
  }
  for (const std::string& name : snapshot.module_names) {
    size += module_size + name.size() + 1;
  }
  return size;
}

void put_u16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(unsigned char* at, std::uint32_t value) {
  put_u16(at, static_cast<std::uint16_t>(value));
  put_u16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Header, then each process followed by its threads, the end record, and
// the module records each followed by its name.
void lay_out(const live_snapshot& snapshot, unsigned char* buffer, std::size_t size) {
  std::memset(buffer, 0, size);
  std::size_t at = header_size;
  put_u32(buffer + 4, static_cast<std::uint32_t>(at));
  for (const live_process& p : snapshot.processes) {
    unsigned char* record = buffer + at;
    put_u32(record, 1);
    put_u32(record + 4, static_cast<std::uint32_t>(at + process_size));
    put_u16(record + 8, p.pid);
    put_u16(record + 10, p.ppid);
    put_u32(record + 20, p.session);
    put_u16(record + 24, p.module);
    put_u16(record + 26, static_cast<std::uint16_t>(p.thread_states.size()));
    at += process_size;
    for (std::uint16_t state : p.thread_states) {
      put_u16(buffer + at + 24, state);
      at += thread_size;
    }
  }
  put_u32(buffer + at, 3);
  at += end_record_size;
  std::size_t previous_next = 20;  // the header's pointer to the first module
  for (std::size_t k = 0; k < snapshot.module_names.size(); ++k) {
    const std::string& name = snapshot.module_names[k];
    put_u32(buffer + previous_next, static_cast<std::uint32_t>(at));
    put_u16(buffer + at + 4, static_cast<std::uint16_t>(k + 1));
    put_u32(buffer + at + 20, static_cast<std::uint32_t>(at + module_size));
    std::memcpy(buffer + at + module_size, name.c_str(), name.size() + 1);
    previous_next = at;
    at += module_size + name.size() + 1;
  }
}

}  // namespace

std::uint16_t take_live_snapshot(const char* proc_root, unsigned char* buffer, std::size_t size) {
  DIR* proc = open_directory(AT_FDCWD, proc_root);
  if (proc == nullptr) {
    return result_unreadable;
  }
  std::vector<long> pids;
  list_ids(proc, pids);
  live_snapshot snapshot;
  std::uint16_t result = 0;
  for (std::size_t i = 0; result == 0 && i < pids.size(); ++i) {
    if (read_process(dirfd(proc), pids[i], snapshot) == read_outcome::id_too_large) {
      result = result_id_too_large;
    }
  }
  closedir(proc);
  if (result != 0) {
    return result;
  }
  if (snapshot_size(snapshot) > size || size > 0x10000) {
    return result_too_large;
  }
  lay_out(snapshot, buffer, size);
  return 0;
}

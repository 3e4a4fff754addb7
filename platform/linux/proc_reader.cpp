#include "platform/linux/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kernel_thread_flag = 0x00200000UL;  // PF_KTHREAD

// Every file is read into this one buffer. A stat line is far shorter.
char read_buffer[4096];

// An exe link that fills this is longer than any path and is not used.
char link_buffer[PATH_MAX + 1];

// A kernel thread's name: "[", the command, "]".
char bracketed[sizeof read_buffer + 2];

// The command name, kept while the threads' files reuse read_buffer.
char command_copy[sizeof read_buffer];

// Why the last read_proc failed and what to do, or "" after a success.
std::string failure_cause;

struct process_stat {
  std::string_view command;  // points into read_buffer
  char state;
  unsigned long ppid;
  unsigned long session;
  unsigned long flags;
  unsigned long threads;
};

// Reads a small file below `dir` into read_buffer, NUL-terminated. A
// /proc file hands over all it has in one read, and a read past its end
// would make the kernel format it again: a short read ends the file.
bool read_small_file(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::size_t used = 0;
  while (used < sizeof read_buffer - 1) {
    std::size_t wanted = sizeof read_buffer - 1 - used;
    ssize_t got = read(fd, read_buffer + used, wanted);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      used = 0;
    }
    if (got <= 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < wanted) {
      break;
    }
  }
  close(fd);
  read_buffer[used] = '\0';
  return used > 0;
}

// Reads an unsigned decimal field and the space after it; false on
// anything else, a sign included.
bool next_number(const char*& at, unsigned long& value) {
  if (*at < '0' || *at > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(at, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) {
    return false;
  }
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

bool skip_fields(const char*& at, int count) {
  for (int i = 0; i < count; ++i) {
    if (!skip_field(at)) {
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
  stat.command = std::string_view(open + 1, static_cast<std::size_t>(close - open - 1));
  stat.state = close[2];
  const char* at = close + 4;
  unsigned long pgrp = 0;
  return next_number(at, stat.ppid) && next_number(at, pgrp) && next_number(at, stat.session) &&
         skip_fields(at, 2) && next_number(at, stat.flags) && skip_fields(at, 10) &&
         next_number(at, stat.threads) && stat.ppid <= UINT32_MAX && stat.session <= UINT32_MAX;
}

// A thread's state is the byte after the last ')' and a space.
bool read_thread_state(int dir, const char* name, char& state) {
  if (!read_small_file(dir, name)) {
    return false;
  }
  const char* close = std::strrchr(read_buffer, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
    return false;
  }
  state = close[2];
  return true;
}

void tally(proc_process& process, char state) {
  switch (state) {
    case 'R':
      ++process.run_count;
      break;
    case 'S':
    case 'D':
    case 'I':
      ++process.block_count;
      break;
    default:
      ++process.other_count;
      break;
  }
}

// A decimal name of at most 32 bits, as pids are.
bool parse_id(const char* name, std::uint32_t& id) {
  if (name[0] < '0' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) {
    return false;
  }
  errno = 0;
  unsigned long value = std::strtoul(name, nullptr, 10);
  if (errno != 0 || value > UINT32_MAX) {
    return false;
  }
  id = static_cast<std::uint32_t>(value);
  return true;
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

// The states of a process's threads that are still there when read.
void tally_threads(int process_dir, proc_process& process) {
  DIR* tasks = open_directory(process_dir, "task");
  if (tasks == nullptr) {
    return;
  }
  char path[32];  // a 32-bit id and "/stat"
  while (dirent* entry = readdir(tasks)) {
    std::uint32_t tid = 0;
    if (parse_id(entry->d_name, tid)) {
      (void)std::snprintf(path, sizeof path, "%u/stat", tid);
      char state = 0;
      if (read_thread_state(dirfd(tasks), path, state)) {
        tally(process, state);
      }
    }
  }
  closedir(tasks);
}

std::string_view after_last_slash(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The base name of the exe link's target, without the mark the kernel
// adds to it once the file is removed.
std::string_view program_base_name(std::string_view path) {
  constexpr std::string_view removed_mark = " (deleted)";
  if (path.size() > removed_mark.size() &&
      path.substr(path.size() - removed_mark.size()) == removed_mark) {
    path.remove_suffix(removed_mark.size());
  }
  return after_last_slash(path);
}

// Whether the command name is the one the kernel gives a program it
// starts: the base name of its file, cut to 15 bytes. A script, a
// program started through a symlink and a process that renamed itself
// have a command name of their own.
bool named_after_its_file(std::string_view command, std::string_view base_name) {
  constexpr std::size_t command_name_limit = 15;  // the kernel's 16 bytes less the NUL
  return command == base_name.substr(0, command_name_limit);
}

// The executable's full name and, as its name, the base name of its file
// where the command name was taken from it, otherwise the command name
// whole, as ps shows it. Where the link cannot be read the command name
// is both; a kernel thread is shown as ps shows it.
void name_process(int dir, const process_stat& stat, proc_process& process) {
  if ((stat.flags & kernel_thread_flag) != 0) {
    bracketed[0] = '[';
    std::memcpy(bracketed + 1, stat.command.data(), stat.command.size());
    bracketed[stat.command.size() + 1] = ']';
    process.path = std::string_view(bracketed, stat.command.size() + 2);
    process.name = process.path;
    return;
  }
  ssize_t length = readlinkat(dir, "exe", link_buffer, sizeof link_buffer);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof link_buffer) {
    process.path = stat.command;
    process.name = stat.command;
    return;
  }
  process.path = std::string_view(link_buffer, static_cast<std::size_t>(length));
  std::string_view base_name = program_base_name(process.path);
  process.name = named_after_its_file(stat.command, base_name) ? base_name : stat.command;
}

// False when the process ended, or its stat could not be read, before
// it was read whole.
bool read_process(int proc_dir, std::uint32_t pid, proc_process& process) {
  char name[16];
  (void)std::snprintf(name, sizeof name, "%u", pid);
  int dir = openat(proc_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return false;
  }
  process_stat stat{};
  if (!read_small_file(dir, "stat") || !parse_stat(read_buffer, stat)) {
    close(dir);
    return false;
  }
  process = proc_process{pid,
                         static_cast<std::uint32_t>(stat.ppid),
                         static_cast<std::uint32_t>(stat.session),
                         0,
                         0,
                         0,
                         0,
                         {},
                         {}};
  char state = stat.state;
  if (stat.threads > 1) {
    // The command name stays in read_buffer, which the threads reuse.
    std::memcpy(command_copy, stat.command.data(), stat.command.size());
    stat.command = std::string_view(command_copy, stat.command.size());
    tally_threads(dir, process);
  } else {
    tally(process, state);
  }
  name_process(dir, stat, process);
  close(dir);
  return true;
}

bool read_self(int proc_dir, std::uint32_t& self) {
  char target[32];
  ssize_t length = readlinkat(proc_dir, "self", target, sizeof target - 1);
  if (length <= 0) {
    return false;
  }
  target[length] = '\0';
  return parse_id(target, self);
}

void list_pids(DIR* proc, std::vector<std::uint32_t>& pids) {
  while (dirent* entry = readdir(proc)) {
    std::uint32_t pid = 0;
    if (parse_id(entry->d_name, pid)) {
      pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end());
}

}  // namespace

bool read_proc(const char* root, process_sink sink, std::uint32_t& self) {
  const std::string where(root);
  failure_cause.clear();
  DIR* proc = open_directory(AT_FDCWD, root);
  if (proc == nullptr) {
    failure_cause = where + " is missing or cannot be opened (mkdir -p " + where +
                    " && mount -t proc proc " + where + ")";
    return false;
  }
  // A procfs always has the link, even where it cannot name the reader.
  struct stat self_link {};
  if (fstatat(dirfd(proc), "self", &self_link, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(self_link.st_mode)) {
    closedir(proc);
    failure_cause = where + " is not a process file system here (mount -t proc proc " + where + ")";
    return false;
  }
  self = 0;
  bool has_self = read_self(dirfd(proc), self);
  std::vector<std::uint32_t> pids;
  list_pids(proc, pids);
  bool saw_self = false;
  for (std::uint32_t pid : pids) {
    proc_process process{};
    if (read_process(dirfd(proc), pid, process)) {
      saw_self = saw_self || (has_self && pid == self);
      sink(process);
    }
  }
  closedir(proc);
  if (!saw_self) {
    failure_cause = where +
                    " does not hold this process: it shows another pid namespace (mount -t proc "
                    "proc " +
                    where + ")";
  }
  return saw_self;
}

const char* proc_failure_cause() {
  return failure_cause.c_str();
}

#include "layers/linux/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kernel_thread_flag = 0x00200000UL;  // PF_KTHREAD

// The scan's shape, measured side by side on a 15-CPU machine in pid
// namespaces of 20 to 300 processes (see the README's Performance).
// Below this many processes one worker, the calling thread, reads them
// all: at 50 processes workers broke even, at 100 they saved 15 %.
constexpr std::size_t parallel_scan_threshold = 64;
// Where the process may run on fewer CPUs than this, two or three
// workers gain less than they cost below many more processes: limited to
// two CPUs (taskset) they broke even at 500 processes and saved 3 % at
// 1,000, 6 % at 2,000 and 19 % at 5,000.
constexpr unsigned few_cpus = 4;
constexpr std::size_t few_cpus_scan_threshold = 1000;
// At most this many workers: more were no faster.
constexpr unsigned most_workers = 8;
// A worker takes this many pids at a time from the list, and no more
// workers start than there are such chunks.
constexpr std::size_t pids_per_chunk = 16;
// A process with more threads than this has its task list read once, and
// the workers share its threads' stats.
constexpr unsigned long large_task_list = 256;
// A worker takes this many threads of such a list at a time.
constexpr std::size_t tids_per_chunk = 64;
// The task directories that stay open until their threads are read; a
// large list beyond them is read by the worker that found it.
constexpr int most_shared_lists = 64;
// A worker's stack: a few frames (its buffers are mapped_buffers).
constexpr std::size_t worker_stack_size = std::size_t{512} * 1024;

// How reading a file or folder of /proc went. A process or thread that
// ended is no longer there (ENOENT, ESRCH, or a file with nothing in
// it), and one hidden from this user (EACCES, EPERM: hidepid) is not
// listed, as ps lists none of them either: both are left out. Any other
// error (EMFILE, ENOMEM, EIO...) says nothing of the process, and
// leaving it out would pass a partial listing for a whole one: it ends
// the scan.
enum class read_result { read, left_out, failed };

bool ended_or_hidden(int error) {
  return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

// The digits of a 32-bit id.
constexpr std::size_t most_id_digits = 10;

// The failure that ended a worker's reading: its error and the file,
// below the process's folder ("" for the folder itself).
struct read_failure {
  int error = 0;
  const char* folder = "";  // "task/" for a thread's file
  char name[most_id_digits + sizeof "/stat"] = {};
};

// What a worker reads into: each worker has its own.
struct read_buffers {
  // Every file is read into this. A stat line is far shorter.
  char file[4096];
  // An exe link that fills this is longer than any path and is not used.
  char link[PATH_MAX + 1];
  // A kernel thread's name: "[", the command, "]".
  char bracketed[sizeof file + 2];
  // The command name, kept while the threads' files reuse `file`.
  char command_copy[sizeof file];
  // A task directory's entries, as getdents64 hands them over.
  alignas(dirent64) char entries[32768];
  read_failure failure;
};

// A worker's buffers, mapped for it alone: not on its stack, since
// worker 0 is the calling thread, whose stack grows only as far as
// RLIMIT_STACK lets it (under `ulimit -s 32` these 48 KiB ended the run
// with SIGSEGV), and not from the heap, which no worker calls.
class mapped_buffers {
 public:
  mapped_buffers() {
    void* memory = mmap(nullptr, sizeof(read_buffers), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
      buffers_ = ::new (memory) read_buffers;
    }
  }
  mapped_buffers(const mapped_buffers&) = delete;
  mapped_buffers& operator=(const mapped_buffers&) = delete;
  ~mapped_buffers() {
    if (buffers_ != nullptr) {
      (void)munmap(buffers_, sizeof(read_buffers));
    }
  }

  // The buffers, or nullptr when memory ran out.
  read_buffers* get() const { return buffers_; }

 private:
  read_buffers* buffers_ = nullptr;
};

// Left out, or failed with `error` on `name`, which the worker keeps.
read_result left_out_or_failed(int error, const char* name, read_failure& failure) {
  if (ended_or_hidden(error)) {
    return read_result::left_out;
  }
  failure.error = error;
  failure.folder = "";
  (void)std::snprintf(failure.name, sizeof failure.name, "%s", name);
  return read_result::failed;
}

// Why the last read_proc failed and what to do, or "" after a success.
std::string failure_cause;

struct process_stat {
  std::string_view command;  // points into the file buffer
  char state;
  unsigned long ppid;
  unsigned long session;
  unsigned long flags;
  unsigned long threads;
};

// Reads a small file below `dir` into the file buffer, NUL-terminated. A
// /proc file hands over all it has in one read, and a read past its end
// would make the kernel format it again: a short read ends the file.
read_result read_small_file(int dir, const char* name, read_buffers& buffers) {
  auto& buffer = buffers.file;
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return left_out_or_failed(errno, name, buffers.failure);
  }
  std::size_t used = 0;
  int error = 0;
  while (used < sizeof buffer - 1) {
    std::size_t wanted = sizeof buffer - 1 - used;
    ssize_t got = read(fd, buffer + used, wanted);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = errno;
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
  buffer[used] = '\0';
  if (error != 0) {
    return left_out_or_failed(error, name, buffers.failure);
  }
  return used > 0 ? read_result::read : read_result::left_out;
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

// The fields of a stat line that are read, by their numbers in proc(5).
constexpr int stat_field_ppid = 4;
constexpr int stat_field_session = 6;
constexpr int stat_field_flags = 9;
constexpr int stat_field_num_threads = 20;

// Reads field `wanted` into `value`, `at` being at field `field`, and
// leaves both at the field after it.
bool read_stat_field(const char*& at, int& field, int wanted, unsigned long& value) {
  for (; field < wanted; ++field) {
    if (!skip_field(at)) {
      return false;
    }
  }
  ++field;
  return next_number(at, value);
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
  int field = stat_field_ppid;
  return read_stat_field(at, field, stat_field_ppid, stat.ppid) &&
         read_stat_field(at, field, stat_field_session, stat.session) &&
         read_stat_field(at, field, stat_field_flags, stat.flags) &&
         read_stat_field(at, field, stat_field_num_threads, stat.threads) &&
         stat.ppid <= UINT32_MAX && stat.session <= UINT32_MAX;
}

// A thread's state is the byte after the last ')' and a space; `dir` is
// its process's task folder.
read_result read_thread_state(int dir, const char* name, read_buffers& buffers, char& state) {
  read_result result = read_small_file(dir, name, buffers);
  if (result != read_result::read) {
    buffers.failure.folder = "task/";
    return result;
  }
  const char* close = std::strrchr(buffers.file, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
    return read_result::left_out;
  }
  state = close[2];
  return read_result::read;
}

// Threads by state, as the listing's columns count them.
struct thread_tally {
  std::int32_t run_count = 0;
  std::int32_t block_count = 0;
  std::int32_t other_count = 0;
};

void tally(thread_tally& counts, char state) {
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

// A decimal name of at most 32 bits, as pids are.
bool parse_id(const char* name, std::uint32_t& id) {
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

// Writes `id` in decimal and `suffix` after it, NUL-terminated.
void write_id(std::uint32_t id, const char* suffix, char* out) {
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
void stat_path_of(const char* id_name, char (&path)[stat_path_size]) {
  std::size_t length = std::strlen(id_name);
  std::memcpy(path, id_name, length);
  std::memcpy(path + length, "/stat", sizeof "/stat");
}

// A directory opened once, both to list it and to open files below it
// (through dirfd); nullptr, with errno set, if it cannot be opened.
DIR* open_directory(int at, const char* name) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return directory;
}

// Calls `each` with the name of every entry of the directory open as
// `fd`, read straight into the worker's buffer, while `each` returns
// true. `name` names the directory in a failure.
template <typename visit>
read_result for_each_entry(int fd, const char* name, read_buffers& buffers, visit each) {
  for (;;) {
    ssize_t got = getdents64(fd, buffers.entries, sizeof buffers.entries);
    if (got < 0) {
      return left_out_or_failed(errno, name, buffers.failure);
    }
    if (got == 0) {
      return read_result::read;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffers.entries + at);
      if (entry->d_reclen == 0 || at + entry->d_reclen > static_cast<std::size_t>(got)) {
        return read_result::read;
      }
      at += entry->d_reclen;
      if (!each(static_cast<const char*>(entry->d_name))) {
        return read_result::read;
      }
    }
  }
}

// The states of a process's threads that are still there when read;
// left out when the task list is gone (no thread is tallied then).
read_result tally_task_states(int process_dir, read_buffers& buffers, thread_tally& counts) {
  int tasks = openat(process_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) {
    return left_out_or_failed(errno, "task", buffers.failure);
  }
  bool failed = false;
  read_result listed = for_each_entry(tasks, "task", buffers, [&](const char* name) {
    std::uint32_t tid = 0;
    if (parse_id(name, tid)) {
      char path[stat_path_size];
      stat_path_of(name, path);
      char state = 0;
      read_result result = read_thread_state(tasks, path, buffers, state);
      if (result == read_result::read) {
        tally(counts, state);
      }
      failed = result == read_result::failed;
    }
    return !failed;
  });
  close(tasks);
  return failed ? read_result::failed : listed;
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

// Whether an exe link that cannot be read is one that is not there to
// read: a zombie's, another user's, a process that ended, a fake /proc's
// file that is no link, a target too long to name.
bool exe_link_unreadable(int error) {
  return ended_or_hidden(error) || error == EINVAL || error == ENAMETOOLONG;
}

// The executable's full name and, as its name, the base name of its file
// where the command name was taken from it, otherwise the command name
// whole, as ps shows it. Where the link cannot be read the command name
// is both; a kernel thread is shown as ps shows it.
read_result name_process(int dir, const process_stat& stat, proc_process& process,
                         read_buffers& buffers) {
  if ((stat.flags & kernel_thread_flag) != 0) {
    auto& bracketed = buffers.bracketed;
    bracketed[0] = '[';
    std::memcpy(bracketed + 1, stat.command.data(), stat.command.size());
    bracketed[stat.command.size() + 1] = ']';
    process.path = std::string_view(bracketed, stat.command.size() + 2);
    process.name = process.path;
    return read_result::read;
  }
  auto& link_buffer = buffers.link;
  ssize_t length = readlinkat(dir, "exe", link_buffer, sizeof link_buffer);
  if (length < 0 && !exe_link_unreadable(errno)) {
    return left_out_or_failed(errno, "exe", buffers.failure);
  }
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof link_buffer) {
    process.path = stat.command;
    process.name = stat.command;
    return read_result::read;
  }
  process.path = std::string_view(link_buffer, static_cast<std::size_t>(length));
  std::string_view base_name = program_base_name(process.path);
  process.name = named_after_its_file(stat.command, base_name) ? base_name : stat.command;
  return read_result::read;
}

// Memory that one worker owns: mapped for it alone, so that no worker
// calls the heap, and grown by copying into a larger mapping. Offsets
// stay valid as it grows; pointers do not.
class worker_memory {
 public:
  worker_memory() = default;
  worker_memory(const worker_memory&) = delete;
  worker_memory& operator=(const worker_memory&) = delete;
  ~worker_memory() {
    if (data_ != nullptr) {
      (void)munmap(data_, capacity_);
    }
  }

  // Room for `size` more bytes at a multiple of `alignment` (a power of
  // two): their offset, or false when memory runs out.
  bool append(std::size_t size, std::size_t alignment, std::size_t& offset) {
    std::size_t start = (used_ + alignment - 1) & ~(alignment - 1);
    if (start + size > capacity_ && !grow(start + size)) {
      return false;
    }
    offset = start;
    used_ = start + size;
    return true;
  }

  char* at(std::size_t offset) const { return data_ + offset; }

 private:
  static constexpr std::size_t first_capacity = std::size_t{64} * 1024;

  bool grow(std::size_t needed) {
    std::size_t capacity = capacity_ == 0 ? first_capacity : capacity_;
    while (capacity < needed) {
      capacity *= 2;
    }
    void* grown =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) {
      return false;
    }
    if (data_ != nullptr) {
      std::memcpy(grown, data_, used_);
      (void)munmap(data_, capacity_);
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// A process as a worker keeps it until the main thread hands it on: its
// numbers, then the path's bytes and, unless the name lies within the
// path, the name's.
struct kept_process {
  std::uint32_t ppid;
  std::uint32_t session;
  thread_tally threads;
  std::uint32_t path_length;
  std::uint32_t name_start;  // from the path's first byte
  std::uint32_t name_length;
};

// Where a pid's process was kept: the worker's number plus one (0: not
// read, it ended or was no process) and the offset in its memory.
struct kept_at {
  std::uint32_t worker;
  std::uint32_t offset;
};

// A large task list, read once: its directory, held open, and its tids.
struct shared_list {
  std::size_t pid_index;
  int task_fd;
  std::size_t first_tid;  // offset of the tids in the lister's memory
  std::size_t tid_count;
};

// A piece of a shared list, which one worker reads.
struct list_piece {
  const worker_memory* tids;  // the lister's memory
  const shared_list* list;
  std::size_t first;  // in the list
  std::size_t count;
  thread_tally threads;
};

struct worker {
  worker_memory kept;  // kept_process records and their names
  worker_memory tids;  // the tids of large task lists
  shared_list lists[most_shared_lists];
  std::size_t list_count = 0;
};

// One scan of a /proc directory. The main thread owns it; the workers
// write only their own `worker` and, by index, the slots of the pids
// they took, and the one that fails first the failure.
struct proc_scan {
  int proc_fd = -1;
  std::vector<std::uint32_t> pids;
  std::vector<kept_at> slots;
  std::unique_ptr<worker[]> workers;
  unsigned worker_limit = 1;
  bool may_share_lists = false;
  std::atomic<std::size_t> next_pid{0};
  std::atomic<int> shared_lists_left{0};
  std::atomic<bool> out_of_memory{false};
  std::atomic<bool> failed{false};
  std::uint32_t failed_pid = 0;  // with `failure`, written by the first
  read_failure failure;          // worker to fail, read once all are joined
  std::vector<list_piece> pieces;
  std::atomic<std::size_t> next_piece{0};
};

// Whether the workers are to stop: the scan has failed or memory ran out.
bool stopped(const proc_scan& scan) {
  return scan.failed.load(std::memory_order_relaxed) ||
         scan.out_of_memory.load(std::memory_order_relaxed);
}

// Ends the scan for every worker; the first failure is the one reported.
void fail_scan(proc_scan& scan, std::uint32_t pid, const read_failure& failure) {
  bool first = false;
  if (scan.failed.compare_exchange_strong(first, true)) {
    scan.failed_pid = pid;
    scan.failure = failure;
  }
}

// One of the task folders that may stay open, or false when as many are
// open as the descriptors allow.
bool take_list_slot(proc_scan& scan) {
  if (scan.shared_lists_left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    scan.shared_lists_left.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void give_back_list_slot(proc_scan& scan) {
  scan.shared_lists_left.fetch_add(1, std::memory_order_relaxed);
}

// Lists the tids of a large task list into the worker's memory and holds
// its directory open, in a slot already taken.
read_result share_task_list(proc_scan& scan, worker& self, int process_dir, read_buffers& buffers,
                            std::size_t pid_index) {
  shared_list list{pid_index, openat(process_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0,
                   0};
  if (list.task_fd < 0) {
    give_back_list_slot(scan);
    return left_out_or_failed(errno, "task", buffers.failure);  // gone: no thread to tally
  }
  bool first = true;
  read_result listed = for_each_entry(list.task_fd, "task", buffers, [&](const char* name) {
    std::uint32_t tid = 0;
    std::size_t offset = 0;
    if (!parse_id(name, tid)) {
      return true;
    }
    if (!self.tids.append(sizeof tid, alignof(std::uint32_t), offset)) {
      scan.out_of_memory.store(true, std::memory_order_relaxed);
      return false;
    }
    std::memcpy(self.tids.at(offset), &tid, sizeof tid);
    if (first) {
      list.first_tid = offset;
      first = false;
    }
    ++list.tid_count;
    return true;
  });
  if (listed == read_result::failed) {
    close(list.task_fd);
    give_back_list_slot(scan);
    return listed;
  }
  self.lists[self.list_count++] = list;
  return read_result::read;
}

// With `shared` (the scan and the worker), a large task list is listed
// for the workers to share, and its threads are not yet tallied.
struct sharing {
  proc_scan& scan;
  worker& self;
  std::size_t pid_index;
};

// The threads of a process of `stat.threads` threads, or its one thread.
read_result tally_threads(int dir, const process_stat& stat, read_buffers& buffers,
                          const sharing* shared, thread_tally& counts) {
  if (stat.threads <= 1) {
    tally(counts, stat.state);
    return read_result::read;
  }
  if (shared != nullptr && stat.threads > large_task_list && take_list_slot(shared->scan)) {
    return share_task_list(shared->scan, shared->self, dir, buffers, shared->pid_index);
  }
  return tally_task_states(dir, buffers, counts);
}

// Read when the process was read whole; left out when it ended before,
// or its stat could not be parsed. Only a failure of the process itself
// or of its stat leaves it out; threads that are gone are not tallied.
read_result read_process_folder(int proc_dir, std::uint32_t pid, proc_process& process,
                                read_buffers& buffers, const sharing* shared) {
  char name[most_id_digits + 1];
  write_id(pid, "", name);
  int dir = openat(proc_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return left_out_or_failed(errno, "", buffers.failure);
  }
  process_stat stat{};
  read_result result = read_small_file(dir, "stat", buffers);
  if (result == read_result::read && !parse_stat(buffers.file, stat)) {
    result = read_result::left_out;
  }
  if (result != read_result::read) {
    close(dir);
    return result;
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
  if (stat.threads > 1) {
    // The command name stays in the file buffer, which the threads reuse.
    std::memcpy(buffers.command_copy, stat.command.data(), stat.command.size());
    stat.command = std::string_view(buffers.command_copy, stat.command.size());
  }
  thread_tally counts;
  bool failed = tally_threads(dir, stat, buffers, shared, counts) == read_result::failed ||
                name_process(dir, stat, process, buffers) == read_result::failed;
  close(dir);
  if (failed) {
    return read_result::failed;
  }
  process.run_count = counts.run_count;
  process.block_count = counts.block_count;
  process.other_count = counts.other_count;
  return read_result::read;
}

// Keeps what read_process_folder read, in the worker's memory.
bool keep(worker& self, std::uint32_t worker_number, const proc_process& process, kept_at& slot) {
  std::less_equal<const char*> not_after;
  bool name_in_path = not_after(process.path.data(), process.name.data()) &&
                      not_after(process.name.data() + process.name.size(),
                                process.path.data() + process.path.size());
  std::size_t bytes = process.path.size() + (name_in_path ? 0 : process.name.size());
  std::size_t offset = 0;
  if (!self.kept.append(sizeof(kept_process) + bytes, alignof(kept_process), offset) ||
      offset > UINT32_MAX) {
    return false;
  }
  kept_process kept{
      process.ppid,
      process.session,
      {process.run_count, process.block_count, process.other_count},
      static_cast<std::uint32_t>(process.path.size()),
      static_cast<std::uint32_t>(name_in_path ? process.name.data() - process.path.data()
                                              : process.path.size()),
      static_cast<std::uint32_t>(process.name.size())};
  char* at = self.kept.at(offset);
  std::memcpy(at, &kept, sizeof kept);
  std::memcpy(at + sizeof kept, process.path.data(), process.path.size());
  if (!name_in_path) {
    std::memcpy(at + sizeof kept + process.path.size(), process.name.data(), process.name.size());
  }
  slot = kept_at{worker_number + 1, static_cast<std::uint32_t>(offset)};
  return true;
}

// A worker's part of the first step: chunks of pids, each process read
// and kept, until the list is done.
void read_processes(proc_scan& scan, unsigned number) {
  mapped_buffers mapped;
  if (mapped.get() == nullptr) {
    scan.out_of_memory.store(true, std::memory_order_relaxed);
    return;
  }
  read_buffers& buffers = *mapped.get();
  worker& self = scan.workers[number];
  for (;;) {
    std::size_t first = scan.next_pid.fetch_add(pids_per_chunk, std::memory_order_relaxed);
    if (first >= scan.pids.size()) {
      return;
    }
    std::size_t end = std::min(first + pids_per_chunk, scan.pids.size());
    for (std::size_t i = first; i < end; ++i) {
      if (stopped(scan)) {
        return;
      }
      sharing shared{scan, self, i};
      proc_process process{};
      read_result result = read_process_folder(scan.proc_fd, scan.pids[i], process, buffers,
                                               scan.may_share_lists ? &shared : nullptr);
      if (result == read_result::failed) {
        fail_scan(scan, scan.pids[i], buffers.failure);
      } else if (result == read_result::read && !keep(self, number, process, scan.slots[i])) {
        scan.out_of_memory.store(true, std::memory_order_relaxed);
      }
    }
  }
}

// A worker's part of the second step: pieces of the large task lists.
void read_shared_threads(proc_scan& scan, unsigned /*number*/) {
  mapped_buffers mapped;
  if (mapped.get() == nullptr) {
    scan.out_of_memory.store(true, std::memory_order_relaxed);
    return;
  }
  read_buffers& buffers = *mapped.get();
  for (;;) {
    std::size_t index = scan.next_piece.fetch_add(1, std::memory_order_relaxed);
    if (index >= scan.pieces.size() || stopped(scan)) {
      return;
    }
    list_piece& piece = scan.pieces[index];
    for (std::size_t k = 0; k < piece.count; ++k) {
      std::uint32_t tid = 0;
      std::memcpy(&tid, piece.tids->at(piece.list->first_tid + (piece.first + k) * sizeof tid),
                  sizeof tid);
      char path[stat_path_size];
      write_id(tid, "/stat", path);
      char state = 0;
      read_result result = read_thread_state(piece.list->task_fd, path, buffers, state);
      if (result == read_result::failed) {
        fail_scan(scan, scan.pids[piece.list->pid_index], buffers.failure);
        return;
      }
      if (result == read_result::read) {
        tally(piece.threads, state);
      }
    }
  }
}

using scan_step = void (*)(proc_scan& scan, unsigned number);

struct worker_start {
  proc_scan* scan;
  scan_step step;
  unsigned number;
};

void* run_worker(void* argument) {
  const auto* start = static_cast<const worker_start*>(argument);
  start->step(*start->scan, start->number);
  return nullptr;
}

// Runs `step` in `count` workers: the calling thread and count - 1
// threads, all joined before it returns. A thread that cannot be started
// leaves its share to the others.
void run_step(proc_scan& scan, scan_step step, unsigned count) {
  std::vector<pthread_t> threads(count);
  std::vector<worker_start> starts(count);
  std::vector<bool> started(count, false);
  pthread_attr_t attributes;
  bool small_stacks = pthread_attr_init(&attributes) == 0 &&
                      pthread_attr_setstacksize(&attributes, worker_stack_size) == 0;
  for (unsigned k = 1; k < count; ++k) {
    starts[k] = worker_start{&scan, step, k};
    started[k] = pthread_create(&threads[k], small_stacks ? &attributes : nullptr, run_worker,
                                &starts[k]) == 0;
  }
  step(scan, 0);
  for (unsigned k = 1; k < count; ++k) {
    if (started[k]) {
      (void)pthread_join(threads[k], nullptr);
    }
  }
  (void)pthread_attr_destroy(&attributes);
}

// The CPUs this process may run on: a cap on the workers worth starting.
unsigned usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return 1;
  }
  int count = CPU_COUNT(&cpus);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

// One worker below `threshold` items of work, else one for each chunk of
// `chunk` items, up to `limit`.
unsigned workers_for(std::size_t work, std::size_t threshold, std::size_t chunk, unsigned limit) {
  if (work < threshold) {
    return 1;
  }
  std::size_t chunks = (work + chunk - 1) / chunk;
  return chunks < limit ? static_cast<unsigned>(chunks) : limit;
}

// The pieces of every shared list, in the order the lists were found.
void cut_shared_lists(proc_scan& scan) {
  for (unsigned w = 0; w < scan.worker_limit; ++w) {
    const worker& lister = scan.workers[w];
    for (std::size_t k = 0; k < lister.list_count; ++k) {
      const shared_list& list = lister.lists[k];
      for (std::size_t first = 0; first < list.tid_count; first += tids_per_chunk) {
        scan.pieces.push_back(list_piece{
            &lister.tids, &list, first, std::min(tids_per_chunk, list.tid_count - first), {}});
      }
    }
  }
}

kept_process* kept_of(const proc_scan& scan, const kept_at& slot) {
  return reinterpret_cast<kept_process*>(scan.workers[slot.worker - 1].kept.at(slot.offset));
}

// Adds each piece's tallies to its process.
void gather_shared_lists(const proc_scan& scan) {
  for (const list_piece& piece : scan.pieces) {
    const kept_at& slot = scan.slots[piece.list->pid_index];
    if (slot.worker != 0) {
      thread_tally& threads = kept_of(scan, slot)->threads;
      threads.run_count += piece.threads.run_count;
      threads.block_count += piece.threads.block_count;
      threads.other_count += piece.threads.other_count;
    }
  }
}

void close_shared_lists(const proc_scan& scan) {
  for (unsigned w = 0; w < scan.worker_limit; ++w) {
    const worker& lister = scan.workers[w];
    for (std::size_t k = 0; k < lister.list_count; ++k) {
      close(lister.lists[k].task_fd);
    }
  }
}

// A worker holds at most this many descriptors at once: a process's
// folder, its task folder and a thread's stat.
constexpr std::size_t descriptors_per_worker = 3;

// How many descriptors may still be opened, counted up to `wanted`: the
// numbers below `limit` that are free, since the kernel hands out the
// lowest free number and refuses one at the limit (EMFILE). fstat, which
// the sandbox allows, tells a free number by EBADF.
std::size_t free_descriptors(std::size_t limit, std::size_t wanted) {
  std::size_t free = 0;
  for (std::size_t fd = 0; fd < limit && free < wanted; ++fd) {
    struct stat status {};
    if (fstat(static_cast<int>(fd), &status) != 0 && errno == EBADF) {
      ++free;
    }
  }
  return free;
}

// As many workers as the machine calls for and the descriptors left
// allow (at least one, which needs descriptors_per_worker), and as many
// shared task folders open as the rest allows: the workers' descriptors
// and the open folders together never pass `free`.
void fit_workers(proc_scan& scan, std::size_t free, unsigned cpus) {
  auto fitting =
      static_cast<unsigned>(std::min<std::size_t>(free / descriptors_per_worker, most_workers));
  scan.worker_limit = std::max(1U, std::min({most_workers, cpus, fitting}));
  std::size_t spare = free - std::min(free, scan.worker_limit * descriptors_per_worker);
  scan.shared_lists_left = static_cast<int>(std::min<std::size_t>(spare, most_shared_lists));
  scan.may_share_lists = scan.worker_limit > 1;
}

// Reads every process of the scan: first the processes, in chunks, then
// the threads of the large task lists, in pieces; both steps spread over
// the workers that the machine, the amount of work and the descriptors
// call for.
void scan_processes(proc_scan& scan) {
  scan.workers = std::make_unique<worker[]>(scan.worker_limit);
  scan.slots.assign(scan.pids.size(), kept_at{0, 0});
  run_step(
      scan, read_processes,
      workers_for(scan.pids.size(),
                  scan.worker_limit < few_cpus ? few_cpus_scan_threshold : parallel_scan_threshold,
                  pids_per_chunk, scan.worker_limit));
  if (!stopped(scan)) {
    cut_shared_lists(scan);
  }
  if (!scan.pieces.empty()) {
    run_step(scan, read_shared_threads, workers_for(scan.pieces.size(), 0, 1, scan.worker_limit));
    gather_shared_lists(scan);
  }
  close_shared_lists(scan);
}

// Why reading `file` failed with `error`, and what to do.
std::string read_failure_cause(const std::string& file, int error, std::size_t open_file_limit) {
  std::string reason;
  switch (error) {
    case EMFILE:
      reason = "too many open files (the limit is " + std::to_string(open_file_limit) +
               "): raise it with `ulimit -n`";
      break;
    case ENFILE:
      reason = "the system has too many open files: raise fs.file-max (sysctl)";
      break;
    default:
      reason = std::strerror(error);
      break;
  }
  return "reading " + file + " failed: " + reason;
}

// The file whose read failed the scan, below `where`.
std::string failed_file(const std::string& where, const proc_scan& scan) {
  char folder[most_id_digits + 1];
  write_id(scan.failed_pid, "", folder);
  std::string file = where + "/" + folder;
  if (scan.failure.name[0] != '\0') {
    file += std::string("/") + scan.failure.folder + scan.failure.name;
  }
  return file;
}

// The reader's pid, as `self` names it: read, or left out where it names
// none (a /proc of another pid namespace), or failed with errno set.
read_result read_self(int proc_dir, std::uint32_t& self) {
  char target[32];
  ssize_t length = readlinkat(proc_dir, "self", target, sizeof target - 1);
  if (length < 0 && !ended_or_hidden(errno)) {
    return read_result::failed;
  }
  if (length <= 0) {
    return read_result::left_out;
  }
  target[length] = '\0';
  return parse_id(target, self) ? read_result::read : read_result::left_out;
}

// The pids in `proc`, ascending; false, with errno set, when it cannot
// be read to its end.
bool list_pids(DIR* proc, std::vector<std::uint32_t>& pids) {
  for (;;) {
    errno = 0;
    dirent* entry = readdir(proc);
    if (entry == nullptr && errno != 0) {
      return false;
    }
    if (entry == nullptr) {
      break;
    }
    std::uint32_t pid = 0;
    if (parse_id(entry->d_name, pid)) {
      pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return true;
}

// Opens `root` and lists its pids; false, with the cause, when it is no
// procfs or cannot be read.
bool open_proc(const std::string& where, std::size_t open_file_limit, DIR*& proc,
               std::uint32_t& self, bool& has_self, std::vector<std::uint32_t>& pids) {
  proc = open_directory(AT_FDCWD, where.c_str());
  if (proc == nullptr) {
    failure_cause = ended_or_hidden(errno) || errno == ENOTDIR
                        ? where + " is missing or cannot be opened (mkdir -p " + where +
                              " && mount -t proc proc " + where + ")"
                        : read_failure_cause(where, errno, open_file_limit);
    return false;
  }
  // A procfs always has the link, even where it cannot name the reader.
  struct stat self_link {};
  if (fstatat(dirfd(proc), "self", &self_link, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    failure_cause = read_failure_cause(where + "/self", errno, open_file_limit);
    return false;
  }
  if (!S_ISLNK(self_link.st_mode)) {
    failure_cause = where + " is not a process file system here (mount -t proc proc " + where + ")";
    return false;
  }
  self = 0;
  read_result self_read = read_self(dirfd(proc), self);
  has_self = self_read == read_result::read;
  if (self_read == read_result::failed) {
    failure_cause = read_failure_cause(where + "/self", errno, open_file_limit);
    return false;
  }
  if (!list_pids(proc, pids)) {
    failure_cause = read_failure_cause(where, errno, open_file_limit);
    return false;
  }
  return true;
}

}  // namespace

std::size_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > INT_MAX) {
    return INT_MAX;  // no limit the scan could reach
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

// Reads `root` whole into `sink`; false, with failure_cause set, when it
// cannot.
bool read_whole_proc(const char* root, std::size_t open_file_limit, process_sink sink,
                     std::uint32_t& self) {
  const std::string where(root);
  failure_cause.clear();
  DIR* proc = nullptr;
  bool has_self = false;
  proc_scan scan;
  if (!open_proc(where, open_file_limit, proc, self, has_self, scan.pids)) {
    if (proc != nullptr) {
      closedir(proc);
    }
    return false;
  }
  scan.proc_fd = dirfd(proc);
  unsigned cpus = std::min(most_workers, usable_cpus());
  std::size_t free =
      free_descriptors(open_file_limit, cpus * descriptors_per_worker + most_shared_lists);
  if (free < descriptors_per_worker) {
    closedir(proc);
    failure_cause = read_failure_cause(where, EMFILE, open_file_limit);
    return false;
  }
  fit_workers(scan, free, cpus);
  scan_processes(scan);
  closedir(proc);
  if (scan.out_of_memory.load()) {
    throw std::bad_alloc();
  }
  if (scan.failed.load()) {
    failure_cause =
        read_failure_cause(failed_file(where, scan), scan.failure.error, open_file_limit);
    return false;
  }
  bool saw_self = false;
  for (std::size_t i = 0; i < scan.pids.size(); ++i) {
    const kept_at& slot = scan.slots[i];
    if (slot.worker == 0) {
      continue;
    }
    const kept_process& kept = *kept_of(scan, slot);
    const char* path = reinterpret_cast<const char*>(&kept + 1);
    proc_process process{scan.pids[i],
                         kept.ppid,
                         kept.session,
                         kept.threads.run_count,
                         0,
                         kept.threads.block_count,
                         kept.threads.other_count,
                         std::string_view(path, kept.path_length),
                         std::string_view(path + kept.name_start, kept.name_length)};
    saw_self = saw_self || (has_self && scan.pids[i] == self);
    sink(process);
  }
  if (!saw_self) {
    failure_cause = where +
                    " does not hold this process: it shows another pid namespace (mount -t proc "
                    "proc " +
                    where + ")";
  }
  return saw_self;
}

}  // namespace

std::optional<trace_failure> read_proc(const char* root, std::size_t open_file_limit,
                                       process_sink sink, std::uint32_t& self) {
  if (read_whole_proc(root, open_file_limit, sink, self)) {
    return std::nullopt;
  }
  return trace_failure{.unreadable_input = "", .cause = failure_cause};
}

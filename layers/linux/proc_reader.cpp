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
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "layers/linux/proc_files.h"
#include "layers/linux/proc_text.h"

namespace {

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

// Why the last read_proc failed and what to do, or "" after a success.
std::string failure_cause;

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

bool read_proc(const char* root, std::size_t open_file_limit, process_sink sink,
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

const char* proc_failure_cause() {
  return failure_cause.c_str();
}

#include "layers/linux/proc_scan.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>

namespace {

// The scan's shape, set from the table in docs/performance.md ("Workers
// by measurement"): zorvel against the 8-thread reader on 1, 2, 4, 8 and
// 15 CPUs, from 100 to 20,000 processes, in interleaved rounds.
// Below this many processes one worker, the calling thread, reads them
// all: at 100 processes the workers saved 15 % of the time on 2 CPUs and
// 23 % on 4 and on 15.
constexpr std::size_t parallel_scan_threshold = 64;
// Twice as many workers as CPUs pay: on 2 CPUs one worker a CPU took
// 1.13 of two's time at 5,000 processes and 1.18 at 20,000. A worker
// seldom waits inside the kernel (at 5,000 processes on 4 CPUs 4 ms in
// all, against 127 ms on the CPU); it waits for the listing to reach its
// next pids (32 ms) and for a CPU (109 ms), and while one waits for the
// listing another has work. On one CPU more than one gained nothing.
constexpr unsigned workers_per_cpu = 2;
// Up to this many workers for any list long enough to start them; more
// start only for a long list, one for each pids_per_extra_worker
// processes: at 225 and 2,000 processes 16 workers were within 2 % of 8
// or slower, at 5,000 they took 0.83 of 8's time and at 20,000, 24 took
// 0.77.
constexpr unsigned short_list_workers = 8;
constexpr std::size_t pids_per_extra_worker = 250;
// From this many processes at least one worker starts for each CPU: at
// 2,000 processes on 15 CPUs, 8 workers kept only 4 of them busy.
constexpr std::size_t worker_per_cpu_list = 1000;
// A worker takes this many pids at a time from the list, and no more
// workers start than there are such chunks.
constexpr std::size_t pids_per_chunk = 16;
// A process with more threads than this has its task list read once, and
// the workers share its threads' stats.
constexpr unsigned long large_task_list = 256;
// A worker takes this many threads of such a list at a time.
constexpr std::size_t tids_per_chunk = 64;
// A worker's stack: a few frames (its buffers are mapped_buffers).
constexpr std::size_t worker_stack_size = std::size_t{512} * 1024;
// The listing's first batch is small, so that the workers start on its
// pids at once; a directory that it holds whole is counted before any
// worker starts. The later batches are as large as a task list's.
constexpr std::size_t first_batch_bytes = 4096;
constexpr std::size_t batch_bytes = 32768;
// The main thread publishes the pids it lists this many at a time, and at
// the end of each batch.
constexpr std::size_t pids_per_publish = 32;
// The estimate where /proc's loadavg says nothing; and its ceiling, the
// most pids Linux hands out, which no count of tasks beyond is believed.
constexpr std::size_t unknown_estimate = 4096;
constexpr std::size_t most_expected = std::size_t{1} << 22;
// What a worker keeps of a process, its record and its texts or its
// entry and its names (each some 100 bytes before the texts), taken high
// so that its memory is seldom grown; of each worker's share of the
// estimate it reserves twice that room.
constexpr std::size_t bytes_per_kept = sizeof(linux_process) + 128;

// Whether the workers are to stop: the scan has failed or memory ran out.
bool stopped(const proc_scan& scan) {
  return scan.failed.load(std::memory_order_relaxed) ||
         scan.listing_failed.load(std::memory_order_relaxed) ||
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

// Lists the tids of a large task list into the worker's memory, for the
// workers to share, in a list record still free.
read_result share_task_list(proc_scan& scan, scan_worker& self, int process_dir,
                            read_buffers& buffers, std::size_t pid_index) {
  int task = openat(process_dir, "task", scan_open_flags | O_DIRECTORY);
  if (task < 0) {
    return left_out_or_failed(errno, "task", buffers.failure);  // gone: no thread to tally
  }
  shared_list list{pid_index, 0, 0};
  bool first = true;
  read_result listed = for_each_entry(task, "task", buffers, [&](const char* name) {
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
  close(task);
  if (listed != read_result::read) {
    return listed;
  }
  if (list.tid_count == 0) {
    return read_result::left_out;  // every thread ended after the stat was read
  }
  self.lists[self.list_count++] = list;
  return read_result::read;
}

// What a worker needs to hand a large task list on to the others: the
// scan, itself, and the index of the list's process in the scan's pids.
struct sharing {
  proc_scan& scan;
  scan_worker& self;
  std::size_t pid_index;
};

// The threads of a process of `stat.threads` threads, or its one thread.
// With `shared` a large task list is listed for the workers to share
// instead, and its threads are not yet tallied.
read_result tally_threads(int dir, const process_stat& stat, read_buffers& buffers,
                          const sharing* shared, thread_tally& counts) {
  if (stat.threads <= 1) {
    tally(counts, stat.state);
    return read_result::read;
  }
  if (shared != nullptr && stat.threads > large_task_list &&
      shared->self.list_count < most_shared_lists) {
    return share_task_list(shared->scan, shared->self, dir, buffers, shared->pid_index);
  }
  return tally_task_states(dir, buffers, counts);
}

// Whether `name` is a link, which the scan does not follow: where a
// process's folder would be, only a fake /proc holds one, and it is no
// process.
bool is_link(int at, const char* name) {
  struct stat status {};
  return fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// What a recording keeps beyond the listing, each only where `wanted`
// asks for it: the owner of the process's folder, as ps takes it for its
// user, and its command line.
read_result read_details(int dir, const process_stat& stat, const detail_reads& wanted,
                         linux_process& process, read_buffers& buffers) {
  if (wanted.owner) {
    struct stat folder {};
    if (fstat(dir, &folder) != 0) {
      return left_out_or_failed(errno, "", buffers.failure);
    }
    process.euid = folder.st_uid;
  }
  return wanted.command_line ? read_arguments(dir, stat, process, buffers) : read_result::read;
}

// Opens the process's folder as `dir` and reads its stat; `dir` is open
// only when the stat was read.
read_result open_with_stat(int proc_dir, std::uint32_t pid, read_buffers& buffers, int& dir,
                           process_stat& stat) {
  char name[most_id_digits + 1];
  write_id(pid, "", name);
  dir = openat(proc_dir, name, scan_open_flags | O_DIRECTORY);
  if (dir < 0) {
    int error = errno;
    return is_link(proc_dir, name) ? read_result::left_out
                                   : left_out_or_failed(error, "", buffers.failure);
  }
  read_result result = read_small_file(dir, "stat", buffers);
  if (result == read_result::read && !parse_stat(buffers.file, stat)) {
    result = read_result::left_out;
  }
  if (result != read_result::read) {
    close(dir);
    dir = -1;
  }
  return result;
}

linux_process record_of(std::uint32_t pid, const process_stat& stat) {
  return linux_process{.pid = pid,
                       .ppid = static_cast<std::uint32_t>(stat.ppid),
                       .session = static_cast<std::uint32_t>(stat.session),
                       .start_time = stat.start_time,
                       .kernel_thread = is_kernel_thread(stat.flags)};
}

// Read when the process was read whole; left out when it ended before or
// while it was read (its stat gone or not parsed, its task list gone or
// none of its threads read), so that no process is listed without a
// thread. Threads that ended while others were read are not tallied.
read_result read_process_folder(int proc_dir, std::uint32_t pid, linux_process& process,
                                read_buffers& buffers, const sharing* shared,
                                const detail_reads& details) {
  int dir = -1;
  process_stat stat{};
  read_result result = open_with_stat(proc_dir, pid, buffers, dir, stat);
  if (result != read_result::read) {
    return result;
  }
  process = record_of(pid, stat);
  if (stat.threads > 1) {
    // The command name stays in the file buffer, which the threads reuse.
    std::memcpy(buffers.command_copy, stat.command.data(), stat.command.size());
    stat.command = std::string_view(buffers.command_copy, stat.command.size());
  }
  thread_tally counts;
  result = tally_threads(dir, stat, buffers, shared, counts);
  if (result == read_result::read) {
    result = name_process(dir, stat, process, buffers);
  }
  if (result == read_result::read) {
    result = read_details(dir, stat, details, process, buffers);
  }
  close(dir);
  if (result != read_result::read) {
    return result;
  }
  process.run_count = counts.run_count;
  process.block_count = counts.block_count;
  process.other_count = counts.other_count;
  return read_result::read;
}

// A choosing scan's first pass: what the stat tells and, with `owner`,
// who owns the process's folder, as ps takes it for the user: the files
// of a process that may not dump its core belong to root, its folder
// never. No names, no threads. A folder that is a link is no process, as
// in read_process_folder; without `owner` a fake /proc's link is read
// through, and the second pass leaves out such a process if chosen.
read_result read_process_stat(int proc_dir, std::uint32_t pid, linux_process& process,
                              read_buffers& buffers, bool owner) {
  char path[stat_path_size];
  write_id(pid, "/stat", path);
  read_result result = read_stat_by_path(proc_dir, path, buffers);
  process_stat stat{};
  if (result == read_result::read && !parse_stat(buffers.file, stat)) {
    result = read_result::left_out;
  }
  if (result != read_result::read) {
    return result;
  }
  process = record_of(pid, stat);
  if (owner) {
    char name[most_id_digits + 1];
    write_id(pid, "", name);
    struct stat folder {};
    if (fstatat(proc_dir, name, &folder, AT_SYMLINK_NOFOLLOW) != 0) {
      return left_out_or_failed(errno, "", buffers.failure);
    }
    if (!S_ISDIR(folder.st_mode)) {
      return read_result::left_out;
    }
    process.euid = folder.st_uid;
  }
  return read_result::read;
}

// A chosen process read whole, held to the record it was chosen by: left
// out where its pid names another process now (another start time), and
// otherwise given that record's parent and owner, so that the table shows
// the process where it was chosen.
read_result as_chosen(linux_process& process, const linux_process& chosen_by) {
  if (process.start_time != chosen_by.start_time) {
    return read_result::left_out;
  }
  process.ppid = chosen_by.ppid;
  process.session = chosen_by.session;
  process.euid = chosen_by.euid;
  process.kernel_thread = chosen_by.kernel_thread;
  return read_result::read;
}

// Builds the entry of what read_process_folder read, in the worker's
// memory (built_entry_of).
bool keep_built(scan_worker& self, std::uint32_t worker_number, const linux_process& process,
                kept_at& slot) {
  std::size_t offset = 0;
  if (!self.kept.append(built_entry_size(process), built_entry_alignment, offset) ||
      offset > UINT32_MAX) {
    return false;
  }
  (void)build_proc_entry(process, self.kept.at(offset));
  slot = kept_at{worker_number + 1, static_cast<std::uint32_t>(offset), true};
  return true;
}

// Keeps what read_process_folder read, in the worker's memory: the record
// and its texts after it (kept_of).
bool keep(scan_worker& self, std::uint32_t worker_number, const linux_process& process,
          kept_at& slot) {
  std::size_t bytes = process.path.size() + process.name.size() + process.arguments.size();
  std::size_t offset = 0;
  if (!self.kept.append(sizeof process + bytes, alignof(linux_process), offset) ||
      offset > UINT32_MAX) {
    return false;
  }
  char* at = self.kept.at(offset);
  std::memcpy(at, &process, sizeof process);
  at += sizeof process;
  for (std::string_view text : {process.path, process.name, process.arguments}) {
    if (!text.empty()) {
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    }
  }
  slot = kept_at{worker_number + 1, static_cast<std::uint32_t>(offset), false};
  return true;
}

// The k-th process of the pass, read as the pass asks and kept.
void read_one_process(proc_scan& scan, scan_worker& self, unsigned number, read_buffers& buffers,
                      std::size_t k) {
  std::size_t i = scan.reads_chosen ? scan.chosen[k] : k;
  listed_pid& listed = scan.pids[i];
  sharing shared{scan, self, i};
  linux_process process{};
  read_result result = read_result::read;
  std::size_t lists_before = self.list_count;
  if (scan.reads_stats_only) {
    result = read_process_stat(scan.proc_fd, listed.pid, process, buffers, scan.details.owner);
  } else {
    // A chosen process keeps the owner it was chosen by.
    detail_reads details{.owner = scan.details.owner && !scan.reads_chosen,
                         .command_line = scan.details.command_line};
    result = read_process_folder(scan.proc_fd, listed.pid, process, buffers,
                                 scan.may_share_lists ? &shared : nullptr, details);
    if (result == read_result::read && scan.reads_chosen) {
      result = as_chosen(process, scan.chosen_by[k]);
    }
  }
  if (result == read_result::failed) {
    fail_scan(scan, listed.pid, buffers.failure);
  } else if (result == read_result::read) {
    bool builds = scan.builds_entries && self.list_count == lists_before;
    if (!(builds ? keep_built(self, number, process, listed.slot)
                 : keep(self, number, process, listed.slot))) {
      scan.out_of_memory.store(true, std::memory_order_relaxed);
    }
  } else if (result == read_result::left_out) {
    listed.slot = kept_at{0, 0, false};  // a chosen process that ended is left out whole
  }
}

// Whether the k-th pid of the listing is there, waiting while the main
// thread lists it: false once the listing ended before it.
// It sleeps on the futex itself, where std::atomic's wait would first
// spin on sched_yield, which the sandbox refuses.
bool wait_until_listed(proc_scan& scan, std::size_t k) {
  for (;;) {
    std::uint32_t published = scan.published.load(std::memory_order_acquire);
    if (k < (published >> 1)) {
      return true;
    }
    if ((published & 1) != 0) {
      return false;
    }
    scan.waiting.fetch_add(1);
    if (scan.published.load() == published) {
      (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&scan.published),
                    FUTEX_WAIT_PRIVATE, published, nullptr, nullptr, 0);
    }
    scan.waiting.fetch_sub(1);
  }
}

// A worker's part of a pass over the processes: chunks of pids, each
// process read and kept, until the list is done.
void read_processes(proc_scan& scan, unsigned number) {
  mapped_buffers mapped;
  if (mapped.get() == nullptr) {
    scan.out_of_memory.store(true, std::memory_order_relaxed);
    return;
  }
  read_buffers& buffers = *mapped.get();
  scan_worker& self = scan.workers[number];
  for (;;) {
    std::size_t first = scan.next_pid.fetch_add(pids_per_chunk, std::memory_order_relaxed);
    for (std::size_t k = first; k < first + pids_per_chunk; ++k) {
      bool listed = scan.reads_chosen ? k < scan.chosen.size() : wait_until_listed(scan, k);
      if (!listed || stopped(scan)) {
        return;
      }
      read_one_process(scan, self, number, buffers, k);
    }
  }
}

// The task folder of `pid`, opened again by its path: the one the lister
// read was in the lister's descriptor table. Between the steps the pid
// cannot name another process whose threads are those listed, since the
// kernel hands out every other id before it gives one out again, and a
// thread's id names no thread of another process while it runs.
int open_task_folder(int proc_fd, std::uint32_t pid) {
  char path[most_id_digits + sizeof "/task"];
  write_id(pid, "/task", path);
  return openat(proc_fd, path, scan_open_flags | O_DIRECTORY);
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
    std::uint32_t pid = scan.pids[piece.list->pid_index].pid;
    int task = open_task_folder(scan.proc_fd, pid);
    if (task < 0) {
      // Gone since it was listed: none of its threads is tallied.
      if (left_out_or_failed(errno, "task", buffers.failure) == read_result::failed) {
        fail_scan(scan, pid, buffers.failure);
        return;
      }
      continue;
    }
    for (std::size_t k = 0; k < piece.count; ++k) {
      std::uint32_t tid = 0;
      std::memcpy(&tid, piece.tids->at(piece.list->first_tid + (piece.first + k) * sizeof tid),
                  sizeof tid);
      char path[stat_path_size];
      write_id(tid, "/stat", path);
      char state = 0;
      read_result result = read_thread_state(task, path, buffers, state);
      if (result == read_result::failed) {
        close(task);
        fail_scan(scan, pid, buffers.failure);
        return;
      }
      if (result == read_result::read) {
        tally(piece.threads, state);
      }
    }
    close(task);
  }
}

using scan_step = void (*)(proc_scan& scan, unsigned number);
using main_thread_work = void (*)(proc_scan& scan);

struct worker_start {
  proc_scan* scan;
  scan_step step;
  unsigned number;
};

void* run_worker(void* argument) {
  const auto* start = static_cast<const worker_start*>(argument);
  // Where the tables are the workers' own, one that cannot have its copy
  // leaves its share to the others rather than open descriptors in the
  // table they copy, which their count of free numbers does not allow for.
  if (!start->scan->own_tables || take_own_descriptor_table()) {
    start->step(*start->scan, start->number);
  }
  return nullptr;
}

// Runs `step` in `count` workers: the calling thread, once it has done
// `first` (where there is one), and count - 1 threads, all joined before
// it returns. A thread that cannot be started leaves its share to the
// others. The calling thread keeps its own copy of the table afterwards,
// which holds every descriptor it held before.
void run_step(proc_scan& scan, scan_step step, unsigned count, main_thread_work first = nullptr) {
  std::vector<pthread_t> threads(count);
  std::vector<worker_start> starts(count);
  std::vector<bool> started(count, false);
  pthread_attr_t attributes;
  bool have_attributes = pthread_attr_init(&attributes) == 0;
  bool small_stacks =
      have_attributes && pthread_attr_setstacksize(&attributes, worker_stack_size) == 0;
  for (unsigned k = 1; k < count; ++k) {
    starts[k] = worker_start{&scan, step, k};
    started[k] = pthread_create(&threads[k], small_stacks ? &attributes : nullptr, run_worker,
                                &starts[k]) == 0;
  }
  if (first != nullptr) {
    first(scan);
  }
  // The calling thread reads whatever the others leave, with a table of
  // its own or, where it cannot have one, in the process's: a worker
  // that copies that later finds fewer free numbers, and a scan that runs
  // out of them fails naming the limit, never leaving a process out.
  if (count > 1 && scan.own_tables) {
    (void)take_own_descriptor_table();
  }
  step(scan, 0);
  for (unsigned k = 1; k < count; ++k) {
    if (started[k]) {
      (void)pthread_join(threads[k], nullptr);
    }
  }
  if (have_attributes) {
    (void)pthread_attr_destroy(&attributes);
  }
}

// The workers worth starting on `cpus` CPUs.
unsigned workers_for_cpus(unsigned cpus) {
  return cpus <= 1 ? 1 : std::min(most_workers, workers_per_cpu * cpus);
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

// The first step's workers for `pids` processes on `cpus` CPUs:
// short_list_workers, and one more for each pids_per_extra_worker beyond,
// or from worker_per_cpu_list processes one for each CPU where that is
// more, up to `limit`.
unsigned process_workers(std::size_t pids, unsigned cpus, unsigned limit) {
  std::size_t wanted = std::max<std::size_t>(short_list_workers, pids / pids_per_extra_worker);
  if (pids >= worker_per_cpu_list) {
    wanted = std::max<std::size_t>(wanted, cpus);
  }
  auto allowed = static_cast<unsigned>(std::min<std::size_t>(wanted, limit));
  return workers_for(pids, parallel_scan_threshold, pids_per_chunk, allowed);
}

// The pieces of every shared list, in the order the lists were found.
void cut_shared_lists(proc_scan& scan) {
  for (unsigned w = 0; w < scan.worker_limit; ++w) {
    const scan_worker& lister = scan.workers[w];
    for (std::size_t k = 0; k < lister.list_count; ++k) {
      const shared_list& list = lister.lists[k];
      for (std::size_t first = 0; first < list.tid_count; first += tids_per_chunk) {
        scan.pieces.push_back(list_piece{
            &lister.tids, &list, first, std::min(tids_per_chunk, list.tid_count - first), {}});
      }
    }
  }
}

// Adds each piece's tallies to its process, then leaves out each process
// none of whose shared threads was read: it ended after its list was.
void gather_shared_lists(proc_scan& scan) {
  for (const list_piece& piece : scan.pieces) {
    const kept_at& slot = scan.pids[piece.list->pid_index].slot;
    if (slot.worker != 0) {
      linux_process& kept = *kept_of(scan, slot);
      kept.run_count += piece.threads.run_count;
      kept.block_count += piece.threads.block_count;
      kept.other_count += piece.threads.other_count;
    }
  }
  for (unsigned w = 0; w < scan.worker_limit; ++w) {
    const scan_worker& lister = scan.workers[w];
    for (std::size_t k = 0; k < lister.list_count; ++k) {
      kept_at& slot = scan.pids[lister.lists[k].pid_index].slot;
      const linux_process* kept = slot.worker != 0 ? kept_of(scan, slot) : nullptr;
      if (kept != nullptr &&
          tallied_none({kept->run_count, kept->block_count, kept->other_count})) {
        slot = kept_at{0, 0, false};
      }
    }
  }
}

// Lets the workers take every pid listed so far; `ended` once all are.
void publish(proc_scan& scan, bool ended) {
  // Sequentially consistent with the waiters' count: a worker either sees
  // what is published before it sleeps or is counted here.
  auto published = static_cast<std::uint32_t>((scan.pids.size() << 1) | (ended ? 1 : 0));
  scan.published.store(published);
  if (scan.waiting.load() != 0) {
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&scan.published), FUTEX_WAKE_PRIVATE,
                  INT_MAX, nullptr, nullptr, 0);
  }
}

// Lists one getdents64 batch of at most `room` bytes into the scan's pids:
// true while the directory has more, false once it ended, failed or
// memory ran out.
bool list_batch(proc_scan& scan, char* entries, std::size_t room) {
  ssize_t got = getdents64(scan.proc_fd, entries, room);
  if (got < 0) {
    scan.listing_error = errno;
    scan.listing_failed.store(true, std::memory_order_relaxed);
    return false;
  }
  return got > 0 &&
         for_each_in_batch(entries, static_cast<std::size_t>(got), [&](const char* name) {
           std::uint32_t pid = 0;
           if (!parse_id(name, pid)) {
             return true;
           }
           if (!scan.pids.append(pid)) {
             scan.out_of_memory.store(true, std::memory_order_relaxed);
             return false;
           }
           if (scan.pids.size() % pids_per_publish == 0) {
             publish(scan, false);
           }
           return true;
         });
}

// The listing's first batch, before any worker starts: true where the
// directory has more. A batch that left room for another entry is tried
// once more, which finds the end of a small directory.
bool list_first_batch(proc_scan& scan, char* entries) {
  constexpr std::size_t longest_entry = sizeof(dirent64) + 8;
  std::size_t before = scan.pids.size();
  if (!list_batch(scan, entries, first_batch_bytes)) {
    return false;
  }
  bool room_left = (scan.pids.size() - before) * longest_entry < first_batch_bytes - longest_entry;
  return !room_left || list_batch(scan, entries, first_batch_bytes);
}

// The rest of the listing, while the workers read what it publishes.
void list_rest(proc_scan& scan) {
  auto entries = std::unique_ptr<char[]>(new (std::nothrow) char[batch_bytes]);
  if (entries == nullptr) {
    scan.out_of_memory.store(true, std::memory_order_relaxed);
  }
  while (entries != nullptr && !stopped(scan) && list_batch(scan, entries.get(), batch_bytes)) {
    publish(scan, false);
  }
  publish(scan, true);
}

// Maps each worker's room for its share of the estimate, with as much to
// spare: a worker that takes more grows its memory, and one whose room
// cannot be mapped grows from nothing.
void reserve_memory(proc_scan& scan, unsigned workers) {
  std::size_t share = scan.estimate / workers + pids_per_chunk;
  for (unsigned w = 0; w < workers; ++w) {
    (void)scan.workers[w].kept.reserve(2 * share * bytes_per_kept);
  }
}

// The pass over every pid, as it is listed.
void read_listing(proc_scan& scan) {
  std::unique_ptr<char[]> entries(new char[first_batch_bytes]);
  scan.estimate = expected_processes(scan.proc_fd, 0, unknown_estimate);
  scan.pids.expect(scan.estimate);
  bool more = list_first_batch(scan, entries.get());
  if (!more) {
    // Listed whole: read in pid order, as a larger listing is where /proc
    // lists it, so that a failure is that of the lowest pid that fails.
    scan.pids.settle();
    scan.estimate = scan.pids.size();
  } else {
    scan.estimate = std::max(scan.estimate, scan.pids.size());
  }
  publish(scan, !more);
  unsigned workers = process_workers(scan.estimate, scan.cpus, scan.worker_limit);
  reserve_memory(scan, workers);
  run_step(scan, read_processes, workers, more ? list_rest : nullptr);
}

// Hands the first pass's records, in pid order, to the scan's chooser,
// and keeps those it chooses for the second pass, with the records they
// were chosen by.
void choose_processes(proc_scan& scan) {
  std::vector<linux_process> records;
  std::vector<std::uint32_t> indexes;
  for (std::size_t i = 0; i < scan.pids.size(); ++i) {
    if (scan.pids[i].slot.worker != 0) {
      records.push_back(*kept_of(scan, scan.pids[i].slot));
      indexes.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::vector<bool> shown = scan.choose(records);
  for (std::size_t k = 0; k < records.size() && k < shown.size(); ++k) {
    if (shown[k]) {
      scan.chosen.push_back(indexes[k]);
      scan.chosen_by.push_back(records[k]);
    }
  }
}

}  // namespace

unsigned usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return 1;
  }
  int count = CPU_COUNT(&cpus);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

// The kernel takes a table's lock for each open and close, so workers
// sharing one wait on each other. The copy holds only what was open
// before the scan, as every worker takes its copy before it opens
// anything; RLIMIT_NOFILE counts each table apart. Where the process's
// table has no other user the kernel copies nothing.
bool take_own_descriptor_table() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps one set of descriptors for the whole process, so
  // two tables that each reuse a number would look to it like a race on
  // one descriptor: its build reads in the process's table, as a scan
  // does where the copy is refused.
  return false;
#else
  return unshare(CLONE_FILES) == 0;
#endif
}

std::size_t descriptors_wanted(unsigned cpus, bool own_tables) {
  return descriptors_per_worker * (own_tables ? 1 : workers_for_cpus(cpus));
}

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

void fit_workers(proc_scan& scan, std::size_t free, unsigned cpus) {
  unsigned for_cpus = workers_for_cpus(cpus);
  scan.cpus = cpus;
  std::size_t fitting = scan.own_tables ? for_cpus : free / descriptors_per_worker;
  scan.worker_limit = free < descriptors_per_worker
                          ? 1
                          : static_cast<unsigned>(std::min<std::size_t>(for_cpus, fitting));
  scan.may_share_lists = scan.worker_limit > 1;
}

void scan_processes(proc_scan& scan) {
  scan.workers = std::make_unique<scan_worker[]>(scan.worker_limit);
  scan.reads_stats_only = scan.choose != nullptr;
  read_listing(scan);
  if (scan.choose != nullptr) {
    scan.reads_stats_only = false;
    if (stopped(scan)) {
      return;
    }
    scan.pids.settle();
    choose_processes(scan);
    scan.reads_chosen = true;
    scan.next_pid.store(0);
    run_step(scan, read_processes,
             process_workers(scan.chosen.size(), scan.cpus, scan.worker_limit));
  }
  if (!stopped(scan)) {
    cut_shared_lists(scan);
  }
  if (!scan.pieces.empty()) {
    run_step(scan, read_shared_threads, workers_for(scan.pieces.size(), 0, 1, scan.worker_limit));
    gather_shared_lists(scan);
  }
  if (!stopped(scan)) {
    scan.pids.settle();
  }
}

std::size_t expected_processes(int proc_fd, std::size_t listed, std::size_t fallback) {
  unsigned long tasks = 0;
  int fd = openat(proc_fd, "loadavg", scan_open_flags);
  if (fd >= 0) {
    char line[128];
    ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got > 0) {
      line[got] = '\0';
      if (!parse_loadavg_tasks(line, tasks)) {
        tasks = 0;
      }
    }
  }
  std::size_t expected = tasks == 0 ? fallback : std::min<std::size_t>(tasks, most_expected);
  return std::max(expected, listed);
}

pid_table::~pid_table() {
  for (unsigned k = 0; k < block_count_; ++k) {
    delete[] blocks_[k];
  }
}

void pid_table::expect(std::size_t count) {
  constexpr unsigned fewest_bits = 10;
  constexpr unsigned most_bits = 20;
  auto bits = static_cast<unsigned>(std::bit_width(count + count / 4));
  first_bits_ = std::clamp(bits, fewest_bits, most_bits);
}

bool pid_table::append(std::uint32_t pid) {
  if (size_ == most_pids) {
    return false;
  }
  std::size_t capacity = ((std::size_t{1} << block_count_) - 1) << first_bits_;
  if (size_ == capacity) {
    if (block_count_ == most_blocks) {
      return false;
    }
    blocks_[block_count_] =
        new (std::nothrow) listed_pid[std::size_t{1} << (first_bits_ + block_count_)];
    if (blocks_[block_count_] == nullptr) {
      return false;
    }
    ++block_count_;
  }
  (*this)[size_] = listed_pid{pid, kept_at{0, 0, false}};
  ++size_;
  return true;
}

void pid_table::settle() {
  if (block_count_ > 1) {
    auto bits = static_cast<unsigned>(std::bit_width(size_ - 1));
    auto* whole = new listed_pid[std::size_t{1} << bits];
    for (std::size_t i = 0; i < size_; ++i) {
      whole[i] = (*this)[i];
    }
    for (unsigned k = 0; k < block_count_; ++k) {
      delete[] blocks_[k];
    }
    blocks_[0] = whole;
    block_count_ = 1;
    first_bits_ = bits;
  }
  if (size_ == 0) {
    return;
  }
  listed_pid* begin = blocks_[0];
  listed_pid* end = begin + size_;
  auto not_ascending = [](const listed_pid& a, const listed_pid& b) { return a.pid >= b.pid; };
  if (std::adjacent_find(begin, end, not_ascending) == end) {
    return;  // as /proc lists its processes
  }
  // Of a pid listed twice, one read whole comes before one left out.
  std::stable_sort(begin, end, [](const listed_pid& a, const listed_pid& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.slot.worker != 0 && b.slot.worker == 0;
  });
  auto same_pid = [](const listed_pid& a, const listed_pid& b) { return a.pid == b.pid; };
  size_ = static_cast<std::size_t>(std::unique(begin, end, same_pid) - begin);
}

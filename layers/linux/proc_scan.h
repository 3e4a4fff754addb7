// The scan of a /proc directory's processes, spread over workers in two
// steps: first the processes, in chunks of pids, taken as the main thread
// lists them, then the threads of the large task lists that the first
// step found, in pieces. Each worker reads into memory of its own
// (worker_memory.h), where it builds each process's table entry, or keeps
// its record; the main thread adopts the entries, or hands on the records,
// by pid, once all are joined.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "layers/linux/proc_files.h"
#include "layers/linux/proc_text.h"
#include "layers/linux/worker_memory.h"
#include "snapshot/linux_process.h"

// At most this many workers, however many CPUs: more were no faster on
// 15 CPUs (docs/performance.md, "Workers by measurement").
constexpr unsigned most_workers = 24;
// The large task lists a worker hands on to the others; one beyond them
// it reads itself.
constexpr std::size_t most_shared_lists = 64;
// A worker holds at most this many descriptors at once: a process's
// folder, its task folder and a thread's stat.
constexpr std::size_t descriptors_per_worker = 3;

// Where a pid's process was kept: the worker's number plus one (0: not
// read, it ended or was no process) and the offset in its memory; `built`
// where that holds the process's entry (build_proc_entry), not its record.
struct kept_at {
  std::uint32_t worker;
  std::uint32_t offset;
  bool built = false;
};

// A pid as the listing found it, and where its process was kept.
struct listed_pid {
  std::uint32_t pid;
  kept_at slot;
};

// The pids of a scan, appended by the main thread alone while the workers
// read those already published: in blocks that each double the room of
// the one before, so that no entry moves while the listing grows.
class pid_table {
 public:
  // More pids than any /proc lists; a directory that lists more is one a
  // scan cannot hold, as when memory runs out.
  static constexpr std::size_t most_pids = (std::size_t{1} << 31) - 1;

  pid_table() = default;
  pid_table(const pid_table&) = delete;
  pid_table& operator=(const pid_table&) = delete;
  ~pid_table();

  // Sizes the first block for about `count` pids; called before the first
  // append.
  void expect(std::size_t count);
  // False when memory runs out, or past most_pids.
  bool append(std::uint32_t pid);
  std::size_t size() const { return size_; }
  listed_pid& operator[](std::size_t index) const {
    std::size_t block = std::bit_width((index >> first_bits_) + 1) - 1;
    return blocks_[block][index - (((std::size_t{1} << block) - 1) << first_bits_)];
  }
  // Puts the pids in ascending order, each once: of a pid listed twice, as
  // a listing that races with exits and forks may list it, the first read
  // is kept. Called once the workers are joined.
  void settle();

 private:
  static constexpr unsigned most_blocks = 21;
  listed_pid* blocks_[most_blocks] = {};
  unsigned block_count_ = 0;
  unsigned first_bits_ = 10;
  std::size_t size_ = 0;
};

// A large task list, read once: its process and its tids. No directory
// stays open between the steps, since a worker's descriptors may be in a
// table of its own, which the others do not see.
struct shared_list {
  std::size_t pid_index;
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

struct scan_worker {
  // linux_process records and their texts (kept_of), or with
  // `builds_entries` the entries built (built_entry_of).
  worker_memory kept;
  worker_memory tids;  // the tids of large task lists
  shared_list lists[most_shared_lists];
  std::size_t list_count = 0;
};

// What a scan reads of each process besides the listing's fields, which
// a recording keeps and the live listing shows only with -u or -a: its
// owner, and its command line.
struct detail_reads {
  bool owner = false;
  bool command_line = false;
};

// One scan of a /proc directory. The main thread owns it; the workers
// write only their own `scan_worker` and, by index, the slots of the pids
// they took, and the one that fails first the failure. With `own_tables`
// every worker, the calling thread too, reads with a descriptor table of
// its own, copied from the process's before it opens anything: no two
// take the same table's lock for each open and close. Without, where
// that copy is refused, they all read in the process's one table.
struct proc_scan {
  int proc_fd = -1;
  bool own_tables = false;
  // What is read of each process beyond the listing's fields.
  detail_reads details;
  // With `choose` the scan reads in two passes: every process's stat
  // alone (`reads_stats_only`), then the rest of the processes it chose
  // (`chosen`, indexes into `pids`), each held to the record it was
  // chosen by (`chosen_by`).
  process_chooser choose = nullptr;
  // Without `choose`, the workers build each process's entry where they
  // read it, for the main thread to adopt, rather than keep its record;
  // a process whose threads the workers share is kept as a record, since
  // its tallies are known only once they are joined.
  bool builds_entries = false;
  bool reads_stats_only = false;
  bool reads_chosen = false;
  std::vector<std::uint32_t> chosen;
  std::vector<linux_process> chosen_by;
  // Every pid listed; in ascending order, each once, after the scan.
  pid_table pids;
  // How many of `pids` the workers may take, twice, plus one once the
  // listing has ended: the main thread publishes each batch it lists. A
  // futex word, which a waiting worker sleeps on.
  std::atomic<std::uint32_t> published{0};
  std::atomic<unsigned> waiting{0};  // workers asleep on `published`
  // The listing of the directory failed, with errno `listing_error`.
  std::atomic<bool> listing_failed{false};
  int listing_error = 0;
  // How many processes the scan expects, before the listing ends.
  std::size_t estimate = 0;
  std::unique_ptr<scan_worker[]> workers;
  unsigned worker_limit = 1;
  unsigned cpus = 1;  // the CPUs fit_workers was given
  bool may_share_lists = false;
  std::atomic<std::size_t> next_pid{0};
  std::atomic<bool> out_of_memory{false};
  std::atomic<bool> failed{false};
  std::uint32_t failed_pid = 0;  // with `failure`, written by the first
  read_failure failure;          // worker to fail, read once all are joined
  std::vector<list_piece> pieces;
  std::atomic<std::size_t> next_piece{0};
};

// A process as its worker keeps it: the record, then the bytes of its
// path, its name and its command line. The record's views keep their
// lengths but point where the texts were read, and the memory may have
// moved since: handed_on points them at the kept bytes.
inline linux_process* kept_of(const proc_scan& scan, const kept_at& slot) {
  return reinterpret_cast<linux_process*>(scan.workers[slot.worker - 1].kept.at(slot.offset));
}

// The entry built for a process, where its worker built it.
inline void* built_entry_of(const proc_scan& scan, const kept_at& slot) {
  return scan.workers[slot.worker - 1].kept.at(slot.offset);
}

// The kept process with its views on the texts that follow it, valid
// while the worker's memory is not grown.
inline linux_process handed_on(const linux_process& kept) {
  linux_process process = kept;
  const char* texts = reinterpret_cast<const char*>(&kept + 1);
  process.path = std::string_view(texts, kept.path.size());
  texts += kept.path.size();
  process.name = std::string_view(texts, kept.name.size());
  texts += kept.name.size();
  process.arguments = std::string_view(texts, kept.arguments.size());
  return process;
}

// The CPUs this process may run on: a cap on the workers worth starting.
unsigned usable_cpus();

// Gives the calling thread a descriptor table of its own, a copy of the
// one it shares (unshare(CLONE_FILES)); false where that is refused, as a
// container's seccomp profile may refuse it, and the scan's workers then
// share the process's table.
bool take_own_descriptor_table();

// The free descriptors a scan on `cpus` CPUs asks for: one worker's share
// where each worker has a table of its own, every worker's where they
// share one.
std::size_t descriptors_wanted(unsigned cpus, bool own_tables);

// How many descriptors may still be opened, counted up to `wanted`: the
// numbers below `limit` that are free, since the kernel hands out the
// lowest free number and refuses one at the limit (EMFILE). fstat, which
// the sandbox allows, tells a free number by EBADF.
std::size_t free_descriptors(std::size_t limit, std::size_t wanted);

// The most workers a scan may start on `cpus` CPUs (the affinity mask's),
// where `free` descriptors are left: one on one CPU, else two for each
// CPU up to most_workers. RLIMIT_NOFILE counts each table apart: with
// `own_tables` each worker's table starts as a copy of the process's,
// with the same `free` numbers, so every worker fits once one does
// (descriptors_per_worker); in one shared table the workers are only as
// many as have their share of `free` each.
void fit_workers(proc_scan& scan, std::size_t free, unsigned cpus);

// Lists the pids below `proc_fd` and reads every process of the scan
// (with the workers fit_workers chose) into the slots of `pids`: in two
// steps, each spread over the workers that the amount of work calls for,
// after a pass over every stat where the scan chooses. The workers start
// while the main thread lists the first pids, as many as the estimate
// calls for (expected_processes). A failure of the listing
// (`listing_error`) or of a read, or running out of memory, stops every
// worker and is left in the scan.
void scan_processes(proc_scan& scan);

// The processes a scan of the /proc open as `proc_fd` expects: the count
// of tasks in its loadavg ("0.00 0.01 0.05 1/180 1234"), never fewer than
// `listed`, the pids already listed; `fallback` where that file is
// missing or says nothing that parses. Only a guess: it sizes the workers
// and their memory, and nothing relies on it for bounds.
std::size_t expected_processes(int proc_fd, std::size_t listed, std::size_t fallback);

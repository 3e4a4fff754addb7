// The strongest readers of the floor's files (see minimal_proc_reader.cpp)
// that this project knows how to write, for zorvel's live run to be
// measured against:
//   reference_reader [--overlap] [--keep] THREADS
// THREADS threads (the main thread one of them) each take a descriptor
// table of their own (unshare(CLONE_FILES)) before they open anything, so
// that no two of them take one table's lock; each takes 16 pids at a time.
// Without --overlap the main thread lists /proc whole before the others
// start; with it, the others start first and the main thread publishes each
// getdents64 batch as it arrives, then reads processes too. A task list of
// more than 256 threads is listed by the thread that finds it, and after
// every process is read all threads share its threads' stats, 64 at a
// time, each opening the task folder by its path. It prints the processes
// and the threads whose stat it read, so that a test can tell that it read
// them all, and the links it read.
// With --keep it keeps what any lister must to print its listing, as a
// fair reference for memory and page faults: besides the pids, a record
// of each process (its pid, parent, name up to 15 bytes, thread count and
// its threads' tallies by state) that the thread which read it appends to
// memory of its own, mapped once and written only where a record goes.
// The counts it prints are then those of the records, and after them the
// sum of the parents' pids and the bytes of the names kept, so that a test
// can tell that each record holds what it read.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader_files.h"

namespace {

using reader_files::kernel_thread_flag;
using reader_files::numeric;

constexpr std::size_t pids_per_chunk = 16;
constexpr long large_task_list = 256;
constexpr std::size_t tids_per_chunk = 64;
constexpr std::size_t listing_batch = 32768;

struct buffers {
  char file[4096];
  char exe_link[PATH_MAX + 1];
};

// The thread count, and the flags in `flags` when asked for.
long read_stat(int dir, const char* name, buffers& b, unsigned long* flags = nullptr) {
  return reader_files::read_stat(dir, name, b.file, sizeof b.file, flags);
}

// A numeric entry's id: /proc's names are below pid_max.
int id_of(const char* name) {
  return static_cast<int>(std::strtol(name, nullptr, 10));
}

// What a lister keeps of a process, the least it needs to print its row
// and its place in the tree.
struct kept_process {
  std::int32_t pid;
  std::int32_t ppid;
  std::int32_t thread_count;
  std::int32_t run_count;    // R
  std::int32_t block_count;  // S, D and I
  std::int32_t other_count;
  std::uint8_t name_size;
  char name[15];
};

void tally(kept_process& record, char state) {
  if (state == 'R') {
    ++record.run_count;
  } else if (state == 'S' || state == 'D' || state == 'I') {
    ++record.block_count;
  } else {
    ++record.other_count;
  }
}

// One thread's records: room for `most` of them, mapped when the thread
// starts and touched only where a record is written.
class kept_records {
 public:
  kept_records() = default;
  kept_records(const kept_records&) = delete;
  kept_records& operator=(const kept_records&) = delete;
  ~kept_records() {
    if (records_ != nullptr) {
      (void)munmap(records_, most_ * sizeof(kept_process));
    }
  }

  bool map(std::size_t most) {
    void* memory = mmap(nullptr, most * sizeof(kept_process), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
      return false;
    }
    records_ = static_cast<kept_process*>(memory);
    most_ = most;
    return true;
  }
  // The next record, or nullptr when there is no room.
  kept_process* append() { return count_ < most_ ? &records_[count_++] : nullptr; }
  const kept_process* begin() const { return records_; }
  const kept_process* end() const { return records_ + count_; }

 private:
  kept_process* records_ = nullptr;
  std::size_t most_ = 0;
  std::size_t count_ = 0;
};

struct large_list {
  int pid;
  std::vector<int> tids;
  kept_process* record;  // with --keep
};

// The pids, written by the main thread: `listing` holds twice the count
// published so far, plus one once the listing has ended, in one word so
// that a worker waiting for more wakes at either. A worker that has
// claimed pids beyond those published waits.
struct scan {
  int proc_fd = -1;
  bool keep = false;
  std::unique_ptr<kept_records[]> kept;  // one for each thread, with --keep
  std::atomic<bool> out_of_room{false};
  std::unique_ptr<int[]> pids;
  std::size_t capacity = 0;
  std::atomic<std::size_t> listing{0};
  std::atomic<std::size_t> next_pid{0};
  std::mutex lists_lock;
  std::vector<large_list*> lists;
  struct piece {
    large_list* list;
    std::size_t first;
    kept_process tallies;  // with --keep: of this piece's threads
  };
  std::vector<piece> pieces;
  std::atomic<std::size_t> next_piece{0};
  std::atomic<long> processes{0};
  std::atomic<long> threads{0};
  std::atomic<long> links{0};
};

std::size_t pid_capacity() {
  std::size_t most = 4194304;  // the kernel's own limit
  if (std::FILE* file = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    char text[32] = {};
    if (std::fgets(text, sizeof text, file) != nullptr) {
      unsigned long value = std::strtoul(text, nullptr, 10);
      most = value > 0 && value < most ? value : most;
    }
    (void)std::fclose(file);
  }
  return most;
}

// Publishes the pids of /proc, one getdents64 batch at a time.
void list_pids(scan& s) {
  alignas(8) static char batch[listing_batch];
  std::size_t count = 0;
  for (;;) {
    ssize_t got = getdents64(s.proc_fd, batch, sizeof batch);
    if (got <= 0) {
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
      if (numeric(entry->d_name) && count < s.capacity) {
        s.pids[count++] = id_of(entry->d_name);
      }
      at += entry->d_reclen;
    }
    s.listing.store(count * 2, std::memory_order_release);
    s.listing.notify_all();
  }
  s.listing.store(count * 2 + 1, std::memory_order_release);
  s.listing.notify_all();
}

// How many of the pids from `first` on are there to read: waits until the
// listing has published them or has ended.
std::size_t pids_ready(scan& s, std::size_t first) {
  for (;;) {
    std::size_t state = s.listing.load(std::memory_order_acquire);
    std::size_t published = state / 2;
    if (published >= first + pids_per_chunk || state % 2 == 1) {
      return published > first ? std::min(published - first, pids_per_chunk) : 0;
    }
    s.listing.wait(state, std::memory_order_acquire);
  }
}

// The threads of a process of `count` threads: their stats read, or with
// more than large_task_list their tids listed for all threads to share.
// With `record` each thread read is tallied there by its state.
void read_task_list(scan& s, int dir, int pid, long count, buffers& b, long& threads,
                    kept_process* record) {
  auto* list = count > large_task_list ? new large_list{pid, {}, record} : nullptr;
  bool walked = reader_files::walk_task_folder(dir, [&](int task, const char* tid) {
    if (list != nullptr) {
      list->tids.push_back(id_of(tid));
      return;
    }
    char path[sizeof(dirent::d_name) + 8];
    (void)std::snprintf(path, sizeof path, "%s/stat", tid);
    if (record == nullptr) {
      threads += read_stat(task, path, b) >= 0 ? 1 : 0;
      return;
    }
    reader_files::stat_fields fields;
    if (reader_files::read_stat_fields(task, path, b.file, sizeof b.file, fields)) {
      tally(*record, fields.state);
    }
  });
  if (list != nullptr && walked) {
    std::lock_guard<std::mutex> hold(s.lists_lock);
    s.lists.push_back(list);
  } else {
    delete list;
  }
}

// The process's record, appended to `kept`: its pid, parent and name from
// its stat, no thread yet tallied.
kept_process* keep_process(scan& s, kept_records& kept, int pid,
                           const reader_files::stat_fields& fields) {
  kept_process* record = kept.append();
  if (record == nullptr) {
    s.out_of_room = true;
    return nullptr;
  }
  record->pid = pid;
  record->ppid = static_cast<std::int32_t>(fields.ppid);
  record->thread_count = static_cast<std::int32_t>(fields.threads);
  record->run_count = record->block_count = record->other_count = 0;
  record->name_size = static_cast<std::uint8_t>(std::min(fields.name_size, sizeof record->name));
  std::memcpy(record->name, fields.name, record->name_size);
  return record;
}

// The thread count of the process folder `dir`'s stat, and its flags; with
// --keep its record as well, in `record` (nullptr without).
long read_process_stat(scan& s, kept_records* kept, int dir, int pid, buffers& b,
                       unsigned long& flags, kept_process*& record) {
  record = nullptr;
  if (kept == nullptr) {
    return read_stat(dir, "stat", b, &flags);
  }
  reader_files::stat_fields fields;
  if (!reader_files::read_stat_fields(dir, "stat", b.file, sizeof b.file, fields)) {
    return -1;
  }
  flags = fields.flags;
  record = keep_process(s, *kept, pid, fields);
  if (record != nullptr && fields.threads <= 1) {
    tally(*record, fields.state);
  }
  return record == nullptr ? -1 : fields.threads;
}

void read_processes(scan& s, kept_records* kept) {
  buffers b;
  long processes = 0;
  long threads = 0;
  long links = 0;
  for (;;) {
    std::size_t first = s.next_pid.fetch_add(pids_per_chunk);
    std::size_t ready = pids_ready(s, first);
    if (ready == 0) {
      break;
    }
    for (std::size_t i = first; i < first + ready; ++i) {
      char name[16];
      (void)std::snprintf(name, sizeof name, "%d", s.pids[i]);
      int dir = openat(s.proc_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        continue;
      }
      unsigned long flags = 0;
      kept_process* record = nullptr;
      long count = read_process_stat(s, kept, dir, s.pids[i], b, flags, record);
      if (count >= 0) {
        ++processes;
        if ((flags & kernel_thread_flag) == 0) {
          links += readlinkat(dir, "exe", b.exe_link, sizeof b.exe_link) > 0 ? 1 : 0;
        }
        if (count > 1) {
          read_task_list(s, dir, s.pids[i], count, b, threads, record);
        } else {
          ++threads;
        }
      }
      close(dir);
    }
  }
  s.processes += processes;
  s.threads += threads;
  s.links += links;
}

void read_shared_threads(scan& s) {
  buffers b;
  long threads = 0;
  for (;;) {
    std::size_t index = s.next_piece.fetch_add(1);
    if (index >= s.pieces.size()) {
      break;
    }
    scan::piece& p = s.pieces[index];
    char folder[32];
    (void)std::snprintf(folder, sizeof folder, "%d/task", p.list->pid);
    int task = openat(s.proc_fd, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (task < 0) {
      continue;
    }
    for (std::size_t k = p.first; k < std::min(p.first + tids_per_chunk, p.list->tids.size());
         ++k) {
      char path[32];
      (void)std::snprintf(path, sizeof path, "%d/stat", p.list->tids[k]);
      if (p.list->record == nullptr) {
        threads += read_stat(task, path, b) >= 0 ? 1 : 0;
        continue;
      }
      reader_files::stat_fields fields;
      if (reader_files::read_stat_fields(task, path, b.file, sizeof b.file, fields)) {
        tally(p.tallies, fields.state);
      }
    }
    close(task);
  }
  s.threads += threads;
}

bool own_descriptor_table() {
  return unshare(CLONE_FILES) == 0;
}

// The records' totals, printed after the counts: the processes and the
// threads tallied, the sum of the parents' pids and the names' bytes.
void print_kept(const scan& s, long thread_count) {
  long processes = 0;
  long threads = 0;
  long long parents = 0;
  long name_bytes = 0;
  for (long k = 0; k < thread_count; ++k) {
    for (const kept_process& record : s.kept[k]) {
      ++processes;
      threads += record.run_count + record.block_count + record.other_count;
      parents += record.ppid;
      name_bytes += record.name_size;
    }
  }
  std::printf("%ld processes, %ld threads, %ld links, %lld parents, %ld name bytes\n", processes,
              threads, s.links.load(), parents, name_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  bool overlap = false;
  bool keep = false;
  int at = 1;
  for (; at < argc - 1; ++at) {
    if (std::strcmp(argv[at], "--overlap") == 0 && !overlap) {
      overlap = true;
    } else if (std::strcmp(argv[at], "--keep") == 0 && !keep) {
      keep = true;
    } else {
      break;
    }
  }
  const char* count_text = at == argc - 1 ? argv[at] : nullptr;
  char* end = nullptr;
  long thread_count = count_text == nullptr ? 0 : std::strtol(count_text, &end, 10);
  if (count_text == nullptr || *end != '\0' || thread_count < 1 || thread_count > 256) {
    (void)std::fprintf(stderr, "usage: reference_reader [--overlap] [--keep] THREADS (1 to 256)\n");
    return 2;
  }
  scan s;
  s.keep = keep;
  s.proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.proc_fd < 0) {
    std::perror("/proc");
    return 1;
  }
  buffers self;
  s.links += readlinkat(s.proc_fd, "self", self.exe_link, sizeof self.exe_link) > 0 ? 1 : 0;
  s.capacity = pid_capacity();
  s.pids.reset(new int[s.capacity]);
  if (keep) {
    s.kept = std::make_unique<kept_records[]>(static_cast<std::size_t>(thread_count));
  }
  if (!overlap) {
    list_pids(s);
  }
  std::atomic<bool> unshared{true};
  // Each thread maps its own records, as each would in a lister.
  auto read_as = [&s, &unshared, overlap](long number) {
    if (!own_descriptor_table()) {
      unshared = false;
    }
    kept_records* kept = s.keep ? &s.kept[number] : nullptr;
    bool mapped = kept == nullptr || kept->map(s.capacity);
    if (!mapped) {
      s.out_of_room = true;
    }
    if (number == 0 && overlap) {
      list_pids(s);
    }
    if (mapped) {
      read_processes(s, kept);
    }
  };
  std::vector<std::thread> workers;
  for (long k = 1; k < thread_count; ++k) {
    workers.emplace_back(read_as, k);
  }
  read_as(0);
  for (std::thread& t : workers) {
    t.join();
  }
  for (large_list* list : s.lists) {
    for (std::size_t first = 0; first < list->tids.size(); first += tids_per_chunk) {
      s.pieces.push_back({list, first, {}});
    }
  }
  if (!s.pieces.empty()) {
    workers.clear();
    for (long k = 1; k < thread_count; ++k) {
      workers.emplace_back([&s] {
        (void)own_descriptor_table();
        read_shared_threads(s);
      });
    }
    read_shared_threads(s);
    for (std::thread& t : workers) {
      t.join();
    }
  }
  for (const scan::piece& p : s.pieces) {
    if (p.list->record != nullptr) {
      p.list->record->run_count += p.tallies.run_count;
      p.list->record->block_count += p.tallies.block_count;
      p.list->record->other_count += p.tallies.other_count;
    }
  }
  for (large_list* list : s.lists) {
    delete list;
  }
  close(s.proc_fd);
  if (!unshared) {
    (void)std::fprintf(stderr, "reference_reader: unshare(CLONE_FILES) failed\n");
    return 1;
  }
  if (s.out_of_room) {
    (void)std::fprintf(stderr, "reference_reader: no memory for the records\n");
    return 1;
  }
  if (keep) {
    print_kept(s, thread_count);
  } else {
    std::printf("%ld processes, %ld threads, %ld links\n", s.processes.load(), s.threads.load(),
                s.links.load());
  }
  return 0;
}

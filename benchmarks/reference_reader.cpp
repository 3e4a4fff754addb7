// The strongest readers of the floor's files (see minimal_proc_reader.cpp)
// that this project knows how to write, for zorvel's live run to be
// measured against:
//   reference_reader [--overlap] THREADS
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
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

struct large_list {
  int pid;
  std::vector<int> tids;
};

// The pids, written by the main thread: `listing` holds twice the count
// published so far, plus one once the listing has ended, in one word so
// that a worker waiting for more wakes at either. A worker that has
// claimed pids beyond those published waits.
struct scan {
  int proc_fd = -1;
  std::unique_ptr<int[]> pids;
  std::size_t capacity = 0;
  std::atomic<std::size_t> listing{0};
  std::atomic<std::size_t> next_pid{0};
  std::mutex lists_lock;
  std::vector<large_list*> lists;
  struct piece {
    large_list* list;
    std::size_t first;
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

void read_task_list(scan& s, int dir, int pid, buffers& b, long& threads) {
  int task = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* tasks = task < 0 ? nullptr : fdopendir(task);
  if (tasks == nullptr) {
    if (task >= 0) {
      close(task);
    }
    return;
  }
  std::vector<int> tids;
  while (dirent* thread = readdir(tasks)) {
    if (numeric(thread->d_name)) {
      tids.push_back(id_of(thread->d_name));
    }
  }
  if (static_cast<long>(tids.size()) > large_task_list) {
    std::lock_guard<std::mutex> hold(s.lists_lock);
    s.lists.push_back(new large_list{pid, std::move(tids)});
  } else {
    for (int tid : tids) {
      char path[32];
      (void)std::snprintf(path, sizeof path, "%d/stat", tid);
      threads += read_stat(task, path, b) >= 0 ? 1 : 0;
    }
  }
  closedir(tasks);
}

void read_processes(scan& s) {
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
      long count = read_stat(dir, "stat", b, &flags);
      if (count >= 0) {
        ++processes;
        if ((flags & kernel_thread_flag) == 0) {
          links += readlinkat(dir, "exe", b.exe_link, sizeof b.exe_link) > 0 ? 1 : 0;
        }
        if (count > 1) {
          read_task_list(s, dir, s.pids[i], b, threads);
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
    const scan::piece& p = s.pieces[index];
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
      threads += read_stat(task, path, b) >= 0 ? 1 : 0;
    }
    close(task);
  }
  s.threads += threads;
}

bool own_descriptor_table() {
  return unshare(CLONE_FILES) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool overlap = argc == 3 && std::strcmp(argv[1], "--overlap") == 0;
  const char* count_text = argc == 2 ? argv[1] : overlap ? argv[2] : nullptr;
  char* end = nullptr;
  long thread_count = count_text == nullptr ? 0 : std::strtol(count_text, &end, 10);
  if (count_text == nullptr || *end != '\0' || thread_count < 1 || thread_count > 256) {
    (void)std::fprintf(stderr, "usage: reference_reader [--overlap] THREADS (1 to 256)\n");
    return 2;
  }
  scan s;
  s.proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.proc_fd < 0) {
    std::perror("/proc");
    return 1;
  }
  buffers self;
  s.links += readlinkat(s.proc_fd, "self", self.exe_link, sizeof self.exe_link) > 0 ? 1 : 0;
  s.capacity = pid_capacity();
  s.pids.reset(new int[s.capacity]);
  if (!overlap) {
    list_pids(s);
  }
  std::atomic<bool> unshared{true};
  auto worker = [&s, &unshared] {
    if (!own_descriptor_table()) {
      unshared = false;
    }
    read_processes(s);
  };
  std::vector<std::thread> workers;
  for (long k = 1; k < thread_count; ++k) {
    workers.emplace_back(worker);
  }
  if (!own_descriptor_table()) {
    unshared = false;
  }
  if (overlap) {
    list_pids(s);
  }
  read_processes(s);
  for (std::thread& t : workers) {
    t.join();
  }
  for (large_list* list : s.lists) {
    for (std::size_t first = 0; first < list->tids.size(); first += tids_per_chunk) {
      s.pieces.push_back({list, first});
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
  for (large_list* list : s.lists) {
    delete list;
  }
  close(s.proc_fd);
  if (!unshared) {
    (void)std::fprintf(stderr, "reference_reader: unshare(CLONE_FILES) failed\n");
    return 1;
  }
  std::printf("%ld processes, %ld threads, %ld links\n", s.processes.load(), s.threads.load(),
              s.links.load());
  return 0;
}

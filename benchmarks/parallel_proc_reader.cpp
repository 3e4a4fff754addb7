// The floor's files (see minimal_proc_reader.cpp) read by 8 threads: each
// takes 16 pids at a time from an atomic index; a task list of more than
// 256 threads is listed once by the thread that finds it, and after every
// process is read all 8 threads share its threads' stats, 64 at a time.
// Nothing else is done with what is read.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "reader_files.h"

namespace {

using reader_files::kernel_thread_flag;
using reader_files::numeric;

constexpr unsigned thread_count = 8;
constexpr std::size_t pids_per_chunk = 16;
constexpr long large_task_list = 256;
constexpr std::size_t tids_per_chunk = 64;

struct buffers {
  char file[4096];
  char exe_link[PATH_MAX + 1];
};

// The thread count, and the flags in `flags` when asked for.
long read_stat(int dir, const char* name, buffers& b, unsigned long* flags = nullptr) {
  return reader_files::read_stat(dir, name, b.file, sizeof b.file, flags);
}

// Ids of one large task list, with a descriptor of its folder that outlives the walk that found
// them. Whoever takes the list out of the scan closes the descriptor and deletes the list.
struct large_list {
  int task_fd;
  std::vector<std::string> tids;
};

// State shared by both passes. The main thread fills pids before the first pass and pieces between
// the two, while no worker runs, so workers read both without a lock; only lists grows during a
// pass and needs lists_lock.
struct scan {
  int proc_fd = -1;
  std::vector<std::string> pids;
  std::atomic<std::size_t> next_pid{0};
  std::mutex lists_lock;
  std::vector<large_list*> lists;
  struct piece {
    large_list* list;
    std::size_t first;
  };
  std::vector<piece> pieces;
  std::atomic<std::size_t> next_piece{0};
  std::atomic<long> files{0};
  std::atomic<long> links{0};
};

void read_processes(scan& s) {
  buffers b;
  long files = 0;
  long links = 0;
  for (;;) {
    // Each fetch_add claims a range no other thread gets. With 40 pids the claims start at 0, 16
    // and 32, the last cut to 8 pids by the min below, and a claim starting at 48 ends the loop.
    std::size_t first = s.next_pid.fetch_add(pids_per_chunk);
    if (first >= s.pids.size()) {
      break;
    }
    for (std::size_t i = first; i < std::min(first + pids_per_chunk, s.pids.size()); ++i) {
      int dir = openat(s.proc_fd, s.pids[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A process can exit between the listing and this open, so a failure just skips it.
      if (dir < 0) {
        continue;
      }
      unsigned long flags = 0;
      long threads = read_stat(dir, "stat", b, &flags);
      if ((flags & kernel_thread_flag) == 0 &&
          readlinkat(dir, "exe", b.exe_link, sizeof b.exe_link) > 0) {
        ++links;
      }
      files += 2;
      if (threads > 1) {
        auto* list = threads > large_task_list ? new large_list{-1, {}} : nullptr;
        bool walked = reader_files::walk_task_folder(dir, [&](int task, const char* tid) {
          if (list == nullptr) {
            char path[sizeof(dirent::d_name) + 8];
            std::snprintf(path, sizeof path, "%s/stat", tid);
            read_stat(task, path, b);
            ++files;
            return;
          }
          // walk_task_folder closes its own descriptor when it returns, so the list keeps a
          // duplicate for the second pass.
          if (list->task_fd < 0) {
            list->task_fd = dup(task);
          }
          list->tids.emplace_back(tid);
        });
        // A list is handed over only with a usable descriptor. Otherwise it is dropped here, and
        // for a small process the delete of nullptr does nothing.
        if (list != nullptr && walked && list->task_fd >= 0) {
          std::lock_guard<std::mutex> hold(s.lists_lock);
          s.lists.push_back(list);
        } else {
          delete list;
        }
      }
      close(dir);
    }
  }
  // Counts are kept in locals and added once, so the atomics are not contended for at every file.
  s.files += files;
  s.links += links;
}

void read_shared_threads(scan& s) {
  buffers b;
  long files = 0;
  for (;;) {
    std::size_t index = s.next_piece.fetch_add(1);
    if (index >= s.pieces.size()) {
      break;
    }
    const scan::piece& p = s.pieces[index];
    for (std::size_t k = p.first; k < std::min(p.first + tids_per_chunk, p.list->tids.size());
         ++k) {
      char path[32];
      std::snprintf(path, sizeof path, "%s/stat", p.list->tids[k].c_str());
      read_stat(p.list->task_fd, path, b);
      ++files;
    }
  }
  s.files += files;
}

template <typename step>
void in_all_threads(scan& s, step body) {
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the body too, as the eighth.
  for (unsigned k = 1; k < thread_count; ++k) {
    threads.emplace_back([&s, body] { body(s); });
  }
  body(s);
  for (std::thread& t : threads) {
    t.join();
  }
}

}  // namespace

int main() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return 1;
  }
  scan s;
  // The descriptor still belongs to proc, so closedir has to wait until both passes are done.
  s.proc_fd = dirfd(proc);
  buffers self;
  if (readlinkat(s.proc_fd, "self", self.exe_link, sizeof self.exe_link) > 0) {
    ++s.links;
  }
  while (dirent* entry = readdir(proc)) {
    if (numeric(entry->d_name)) {
      s.pids.emplace_back(entry->d_name);
    }
  }
  in_all_threads(s, read_processes);
  // The first pass has joined its threads, so lists is read here without the lock. A list of 300
  // ids gives pieces starting at 0, 64, 128, 192 and 256, the last holding 44.
  for (large_list* list : s.lists) {
    for (std::size_t first = 0; first < list->tids.size(); first += tids_per_chunk) {
      s.pieces.push_back({list, first});
    }
  }
  if (!s.pieces.empty()) {
    in_all_threads(s, read_shared_threads);
  }
  for (large_list* list : s.lists) {
    close(list->task_fd);
    delete list;
  }
  closedir(proc);
  std::printf("%ld %ld\n", s.files.load(), s.links.load());
  return 0;
}

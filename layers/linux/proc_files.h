// The reads of /proc's files and folders for one process: each says
// whether what it read is there, was left out, or failed the scan, and a
// failure keeps the file it failed on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "layers/linux/proc_text.h"
#include "snapshot/linux_process.h"

// How reading a file or folder of /proc went. A process or thread that
// ended is no longer there (ENOENT, ESRCH, or a file with nothing in
// it), and one hidden from this user (EACCES, EPERM: hidepid) is not
// listed, as ps lists none of them either: both are left out. Any other
// error (EMFILE, ENOMEM, EIO...) says nothing of the process, and
// leaving it out would pass a partial listing for a whole one: it ends
// the scan.
enum class read_result { read, left_out, failed };

// The flags of every open of the scan. The sandbox's first step opens
// nothing through a link that ends a path (sandbox_rules.h), so that no
// /proc/PID/fd/N reaches another process's pipe, socket or terminal; no
// file or folder that the scan reads is such a link. A fake /proc may
// hold a pipe where a file should be: it opens at once, read as empty,
// rather than waiting for a writer that never comes.
constexpr int scan_open_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

inline bool ended_or_hidden(int error) {
  return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

// The failure that ended a worker's reading: its error and the file,
// below the process's folder ("" for the folder itself).
struct read_failure {
  int error = 0;
  const char* folder = "";  // "task/" for a thread's file
  char name[most_id_digits + sizeof "/stat"] = {};
};

// What a worker reads into: each worker has its own.
struct read_buffers {
  // First, since making the buffers writes it: on the page that the file
  // buffer's first read touches, not on one that only it would.
  read_failure failure;
  // Every file is read into this. A stat line is far shorter.
  char file[4096];
  // An exe link that fills this is longer than any path and is not used.
  char link[PATH_MAX + 1];
  // A kernel thread's name: "[", the command, "]".
  char bracketed[sizeof file + 2];
  // The command name, kept while the threads' files reuse `file`.
  char command_copy[sizeof file];
  // A command line: one byte past what a record keeps tells a longer one.
  char arguments[recorded_arguments_limit + 1];
  // A task directory's entries, as getdents64 hands them over.
  alignas(dirent64) char entries[32768];
};

// Left out, or failed with `error` on `name`, which the worker keeps.
read_result left_out_or_failed(int error, const char* name, read_failure& failure);

// Reads a small file below `dir` into the file buffer, NUL-terminated. A
// /proc file hands over all it has in one read, and a read past its end
// would make the kernel format it again: a short read ends the file.
read_result read_small_file(int dir, const char* name, read_buffers& buffers);

// A process's stat, read into the file buffer from `proc_dir` by its path
// ("PID/stat"): one open and close fewer than through the process's
// folder, for a pass that reads nothing else of it. A failure names
// "stat" below the process's folder.
read_result read_stat_by_path(int proc_dir, const char* path, read_buffers& buffers);

// A thread's state; `dir` is its process's task folder. Called for every
// thread, so kept where its callers can inline it.
inline read_result read_thread_state(int dir, const char* name, read_buffers& buffers,
                                     char& state) {
  read_result result = read_small_file(dir, name, buffers);
  if (result != read_result::read) {
    buffers.failure.folder = "task/";
    return result;
  }
  return parse_thread_state(buffers.file, state) ? read_result::read : read_result::left_out;
}

// A directory opened once, both to list it and to open files below it
// (through dirfd); nullptr, with errno set, if it cannot be opened.
DIR* open_directory(int at, const char* name);

// Calls `each` with the name of every entry of `got` bytes that
// getdents64 wrote to `entries`, while `each` returns true: false where
// it stopped. An entry that would end past `got` ends the batch.
template <typename visit>
bool for_each_in_batch(const char* entries, std::size_t got, visit each) {
  for (std::size_t at = 0; at < got;) {
    const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
    if (entry->d_reclen == 0 || at + entry->d_reclen > got) {
      return true;
    }
    at += entry->d_reclen;
    if (!each(static_cast<const char*>(entry->d_name))) {
      return false;
    }
  }
  return true;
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
    if (!for_each_in_batch(buffers.entries, static_cast<std::size_t>(got), each)) {
      return read_result::read;
    }
  }
}

// The states of a process's threads that are still there when read;
// left out when the task list is gone or none of its threads could be
// read: the process ended after its stat was read, and is not listed.
read_result tally_task_states(int process_dir, read_buffers& buffers, thread_tally& counts);

// The process's names (program_names and kernel_thread_names in
// proc_text.h), its exe link read below `dir` unless it is a kernel
// thread: where the link cannot be read the command name is both. The
// names point into `buffers` or the command.
read_result name_process(int dir, const process_stat& stat, linux_process& process,
                         read_buffers& buffers);

// The process's command line (`cmdline` below `dir`) into the arguments
// buffer, at most recorded_arguments_limit bytes, cut where it held more.
// A kernel thread's and a zombie's is empty without a read, and so is a
// process's whose memory is already gone; one whose file is gone ended.
read_result read_arguments(int dir, const process_stat& stat, linux_process& process,
                           read_buffers& buffers);

// The reader's pid, as `self` names it: read, or left out where it names
// none (a /proc of another pid namespace), or failed with errno set.
read_result read_self(int proc_dir, std::uint32_t& self);

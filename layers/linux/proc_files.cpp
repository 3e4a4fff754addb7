/*
 * Reads a process's files below /proc for a scan: stat, thread states, exe link and command line,
 * along with the reader's own pid. Opens are relative to a directory descriptor, and file contents
 * and names land in the worker's read_buffers, which later reads overwrite. An errno goes through
 * left_out_or_failed, which either drops the process or thread quietly or records the failure that
 * ends the scan. The process records filled here hold views into those buffers, so they must be
 * used before the next process is read.
 */
#include "layers/linux/proc_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

namespace {

// Whether an exe link that cannot be read is one that is not there to
// read: a zombie's, another user's, a process that ended, a fake /proc's
// file that is no link, a target too long to name.
bool exe_link_unreadable(int error) {
  // EINVAL is readlinkat's answer for a file that is no link, ENAMETOOLONG for a target too long
  // to name.
  return ended_or_hidden(error) || error == EINVAL || error == ENAMETOOLONG;
}

// Reads the file open as `fd` into `buffer`, `room` bytes at most, and
// closes it: the bytes read, or -1 with `error` set. A /proc file hands
// over all it has in one read, and a read past its end would make the
// kernel format it again: a short read ends the file.
ssize_t read_whole(int fd, char* buffer, std::size_t room, int& error) {
  std::size_t used = 0;
  error = 0;
  while (used < room) {
    std::size_t wanted = room - used;
    ssize_t got = read(fd, buffer + used, wanted);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = errno;
    }
    if (got <= 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
    // With room for 4095 bytes, a 300-byte stat ends here after one read; a file that fills the
    // room ends at the loop's condition instead.
    if (static_cast<std::size_t>(got) < wanted) {
      break;
    }
  }
  close(fd);
  return error != 0 ? -1 : static_cast<ssize_t>(used);
}

}  // namespace

read_result left_out_or_failed(int error, const char* name, read_failure& failure) {
  if (ended_or_hidden(error)) {
    return read_result::left_out;
  }
  failure.error = error;
  // read_thread_state sets the folder to "task/" even for a thread that is merely left out, so it
  // must be cleared before a later failure is named.
  failure.folder = "";
  (void)std::snprintf(failure.name, sizeof failure.name, "%s", name);
  return read_result::failed;
}

read_result read_small_file(int dir, const char* name, read_buffers& buffers) {
  auto& buffer = buffers.file;
  int fd = openat(dir, name, scan_open_flags);
  if (fd < 0) {
    return left_out_or_failed(errno, name, buffers.failure);
  }
  int error = 0;
  // One byte stays free for the NUL that the parsers rely on.
  ssize_t got = read_whole(fd, buffer, sizeof buffer - 1, error);
  buffer[got < 0 ? 0 : got] = '\0';
  if (got < 0) {
    return left_out_or_failed(error, name, buffers.failure);
  }
  return got > 0 ? read_result::read : read_result::left_out;
}

read_result read_stat_by_path(int proc_dir, const char* path, read_buffers& buffers) {
  auto& buffer = buffers.file;
  int fd = openat(proc_dir, path, scan_open_flags);
  if (fd < 0) {
    // The caller puts the pid's folder in front, so passing on `path` would name /proc/42/42/stat.
    return left_out_or_failed(errno, "stat", buffers.failure);
  }
  int error = 0;
  ssize_t got = read_whole(fd, buffer, sizeof buffer - 1, error);
  buffer[got < 0 ? 0 : got] = '\0';
  if (got < 0) {
    return left_out_or_failed(error, "stat", buffers.failure);
  }
  return got > 0 ? read_result::read : read_result::left_out;
}

DIR* open_directory(int at, const char* name) {
  int fd = openat(at, name, scan_open_flags | O_DIRECTORY);
  if (fd < 0) {
    return nullptr;
  }
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    // close may overwrite errno, which the caller reads. On success the DIR owns the descriptor,
    // and closedir closes it.
    int error = errno;
    close(fd);
    errno = error;
  }
  return directory;
}

read_result tally_task_states(int process_dir, read_buffers& buffers, thread_tally& counts) {
  int tasks = openat(process_dir, "task", scan_open_flags | O_DIRECTORY);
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
      // for_each_entry returns `read` when the visitor stops it, so this flag carries the failure
      // out. A thread that is left out lets the walk go on.
      failed = result == read_result::failed;
    }
    return !failed;
  });
  close(tasks);
  if (failed) {
    return read_result::failed;
  }
  return listed == read_result::read && tallied_none(counts) ? read_result::left_out : listed;
}

read_result name_process(int dir, const process_stat& stat, linux_process& process,
                         read_buffers& buffers) {
  process_names names{};
  if (is_kernel_thread(stat.flags)) {
    names = kernel_thread_names(stat.command, buffers.bracketed, sizeof buffers.bracketed);
  } else {
    auto& link_buffer = buffers.link;
    ssize_t length = readlinkat(dir, "exe", link_buffer, sizeof link_buffer);
    if (length < 0 && !exe_link_unreadable(errno)) {
      return left_out_or_failed(errno, "exe", buffers.failure);
    }
    // readlinkat cuts a long target without an error and adds no NUL, so a length equal to the
    // buffer's size may be a cut path. It is then treated like an unreadable link: program_names
    // gets an empty path.
    bool whole = length > 0 && static_cast<std::size_t>(length) < sizeof link_buffer;
    names = program_names(stat.command,
                          whole ? std::string_view(link_buffer, static_cast<std::size_t>(length))
                                : std::string_view());
  }
  process.path = names.path;
  process.name = names.name;
  return read_result::read;
}

read_result read_arguments(int dir, const process_stat& stat, linux_process& process,
                           read_buffers& buffers) {
  // Cleared first, so that no early return leaves an earlier command line in the record.
  process.arguments = {};
  process.arguments_cut = false;
  if (is_kernel_thread(stat.flags) || stat.state == 'Z') {
    return read_result::read;
  }
  int fd = openat(dir, "cmdline", scan_open_flags);
  if (fd < 0) {
    return left_out_or_failed(errno, "cmdline", buffers.failure);
  }
  auto& buffer = buffers.arguments;
  int error = 0;
  ssize_t got = read_whole(fd, buffer, sizeof buffer, error);
  if (got < 0) {
    return left_out_or_failed(error, "cmdline", buffers.failure);
  }
  auto used = static_cast<std::size_t>(got);
  // The buffer holds one byte more than the limit: exactly the limit is whole, one more is cut and
  // the view drops that byte.
  process.arguments_cut = used > recorded_arguments_limit;
  process.arguments = std::string_view(buffer, std::min(used, recorded_arguments_limit));
  return read_result::read;
}

read_result read_self(int proc_dir, std::uint32_t& self) {
  char target[32];
  ssize_t length = readlinkat(proc_dir, "self", target, sizeof target - 1);
  if (length < 0 && !ended_or_hidden(errno)) {
    return read_result::failed;
  }
  if (length <= 0) {
    return read_result::left_out;
  }
  // readlinkat adds no NUL: for "4242" the length is 4 and the NUL goes to target[4].
  target[length] = '\0';
  return parse_id(target, self) ? read_result::read : read_result::left_out;
}

// read_proc joins the reader's parts: proc_files.h reads a process's
// files, proc_text.h takes their texts apart, and proc_scan.h spreads the
// processes over workers. The causes of its failures are written here.
#include "layers/linux/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "layers/linux/proc_files.h"
#include "layers/linux/proc_scan.h"
#include "layers/linux/proc_text.h"
#include "platform/locale_text.h"
#include "snapshot/proc_table.h"

namespace {

// Why the last read_proc failed and what to do, or "" after a success.
std::string failure_cause;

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

// Opens `root`; false, with the cause, when it is no procfs or cannot be
// read.
bool open_proc(const std::string& where, std::size_t open_file_limit, DIR*& proc,
               std::uint32_t& self, bool& has_self) {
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

std::uint64_t clock_nanoseconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0 || now.tv_sec < 0) {
    return 0;
  }
  constexpr std::uint64_t nanoseconds_a_second = 1'000'000'000;
  return static_cast<std::uint64_t>(now.tv_sec) * nanoseconds_a_second +
         static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

// Hands the table the memory that the workers built its entries in.
void hand_built_entries_to_table(proc_scan& scan) {
  for (unsigned w = 0; w < scan.worker_limit; ++w) {
    void* memory = nullptr;
    std::size_t size = 0;
    scan.workers[w].kept.hand_over(memory, size);
    if (memory != nullptr) {
      keep_entry_memory(memory, size, release_handed_over);
    }
  }
}

// Reads `root` whole into `sink`, or with `builds_entries` into the
// process table; false, with failure_cause set, when it cannot.
bool read_whole_proc(const char* root, std::size_t open_file_limit, process_details details,
                     process_sink sink, std::uint32_t& self, process_chooser choose,
                     bool builds_entries) {
  const std::string where(root);
  failure_cause.clear();
  DIR* proc = nullptr;
  bool has_self = false;
  proc_scan scan;
  if (!open_proc(where, open_file_limit, proc, self, has_self)) {
    if (proc != nullptr) {
      closedir(proc);
    }
    return false;
  }
  scan.proc_fd = dirfd(proc);
  scan.details = detail_reads{
      .owner = details == process_details::owners || details == process_details::recording,
      .command_line =
          details == process_details::command_lines || details == process_details::recording};
  scan.choose = choose;
  scan.builds_entries = builds_entries && choose == nullptr;
  if (scan.builds_entries) {
    prepare_locale_text();  // before any worker makes a name printable
  }
  unsigned cpus = usable_cpus();
  scan.own_tables = cpus > 1 && take_own_descriptor_table();
  std::size_t free = free_descriptors(open_file_limit, descriptors_wanted(cpus, scan.own_tables));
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
  if (scan.listing_failed.load()) {
    failure_cause = read_failure_cause(where, scan.listing_error, open_file_limit);
    return false;
  }
  if (scan.failed.load()) {
    failure_cause =
        read_failure_cause(failed_file(where, scan), scan.failure.error, open_file_limit);
    return false;
  }
  bool saw_self = false;
  for (std::size_t i = 0; i < scan.pids.size(); ++i) {
    const listed_pid& listed = scan.pids[i];
    if (listed.slot.worker == 0) {
      continue;
    }
    saw_self = saw_self || (has_self && listed.pid == self);
    if (listed.slot.built) {
      adopt_built_entry(built_entry_of(scan, listed.slot));
    } else {
      sink(handed_on(*kept_of(scan, listed.slot)));
    }
  }
  if (scan.builds_entries) {
    hand_built_entries_to_table(scan);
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
                                       process_details details, process_sink sink,
                                       std::uint32_t& self, process_chooser choose) {
  if (read_whole_proc(root, open_file_limit, details, sink, self, choose, false)) {
    return std::nullopt;
  }
  return trace_failure{.cause = failure_cause};
}

std::optional<trace_failure> read_proc_into_table(const char* root, std::size_t open_file_limit,
                                                  process_details details, std::uint32_t& self,
                                                  process_chooser choose) {
  if (read_whole_proc(root, open_file_limit, details, add_proc_entry_for, self, choose, true)) {
    return std::nullopt;
  }
  return trace_failure{.cause = failure_cause};
}

// zorvel-snapshot FILE: records this machine's processes into FILE, so
// that the moment can be replayed with zorvel-replay. FILE is replaced
// whole or not at all: the recording goes to a new file beside it, which
// is synced and then renamed over FILE.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/proc_reader.h"
#include "platform/linux/recording.h"
#include "platform/sandbox.h"

namespace {

// The records read so far, and how many.
std::vector<unsigned char> records;
// Records differ in length, so the header's count cannot be worked out from the bytes.
std::uint32_t record_count = 0;

// A process_sink is a bare function pointer with no room for context, so the results collect in
// the two variables above. The names are copied here, since their bytes last only for this call.
void record(const proc_process& process) {
  append_recorded_process(records, process);
  ++record_count;
}

void print_usage() {
  (void)std::fprintf(stderr, "Usage is zorvel-snapshot FILE\n");
}

bool asks_for_help(const std::string& argument) {
  return argument == "-h" || argument == "-?" || argument == "--help";
}

struct target_file {
  std::string path;       // as given
  std::string directory;  // where it is
  std::string name;       // its name there
  int directory_fd = -1;
  std::string temporary;  // the new file's name in that directory
  int fd = -1;
};

// "a/b" gives "a" and "b", "b" gives "." and "b", and "/b" gives "/" and "b". "a/" leaves an empty
// name, which create_temporary refuses.
void split_path(target_file& target) {
  std::size_t slash = target.path.rfind('/');
  if (slash == std::string::npos) {
    target.directory = ".";
    target.name = target.path;
  } else {
    target.directory = slash == 0 ? "/" : target.path.substr(0, slash);
    target.name = target.path.substr(slash + 1);
  }
}

// An fd of 0 or more means the temporary file is still open and is removed here; at -1 nothing is
// cleaned up. The error comes as an argument because a caller's own cleanup can overwrite errno.
[[noreturn]] void fail(target_file& target, const char* what, int error) {
  (void)std::fprintf(stderr, "zorvel-snapshot: %s %s: %s\n", what, target.path.c_str(),
                     std::strerror(error));
  if (target.fd >= 0) {
    (void)close(target.fd);
    (void)unlinkat(target.directory_fd, target.temporary.c_str(), 0);
  }
  std::exit(1);
}

void create_temporary(target_file& target) {
  split_path(target);
  if (target.name.empty()) {
    fail(target, "cannot write", EISDIR);
  }
  target.directory_fd = open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target.directory_fd < 0) {
    fail(target, "cannot write", errno);
  }
  // O_EXCL refuses an existing file: EEXIST moves on to the next number, up to attempt 101. For
  // FILE "out" and pid 42 the first name tried is ".out.42.0.tmp".
  for (int attempt = 0; target.fd < 0; ++attempt) {
    target.temporary =
        "." + target.name + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
    target.fd = openat(target.directory_fd, target.temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (target.fd < 0 && (errno != EEXIST || attempt > 100)) {
      fail(target, "cannot write", errno);
    }
  }
}

bool write_all(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A write that returns 0 sets no errno, yet the caller reports errno.
      if (written == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// The header is written first but holds the count, so this must run after the scan. The data is
// synced before the rename, or a crash could leave FILE naming incomplete contents.
void commit(target_file& target, std::uint32_t self) {
  if (!write_all(target.fd, recording_header(self, record_count)) ||
      !write_all(target.fd, records) || fsync(target.fd) != 0) {
    fail(target, "cannot write", errno);
  }
  int closed = close(target.fd);
  int error = errno;
  // Keeps fail from closing the descriptor a second time. It also turns off fail's removal of the
  // temporary file, so the two failures below remove it themselves.
  target.fd = -1;
  if (closed != 0) {
    (void)unlinkat(target.directory_fd, target.temporary.c_str(), 0);
    errno = error;
    fail(target, "cannot write", errno);
  }
  if (renameat(target.directory_fd, target.temporary.c_str(), target.directory_fd,
               target.name.c_str()) != 0) {
    error = errno;
    (void)unlinkat(target.directory_fd, target.temporary.c_str(), 0);
    fail(target, "cannot write", error);
  }
  (void)fsync(target.directory_fd);  // the rename itself, on disk
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && asks_for_help(argv[1])) {
    print_usage();
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    print_usage();
    return 1;
  }
  target_file target;
  target.path = argv[1];
  create_temporary(target);
  restrict_to_recording(target.directory_fd, target.fd);
  std::uint32_t self = 0;
  // The result is held so that file system access is narrowed after a failed scan too.
  bool read = read_proc("/proc", record, self);
  close_file_system_but(target.directory_fd);
  if (!read) {
    (void)close(target.fd);
    (void)unlinkat(target.directory_fd, target.temporary.c_str(), 0);
    (void)std::fprintf(stderr, "zorvel-snapshot: Unable to get trace information!\n");
    (void)std::fprintf(stderr, "%s\n", proc_failure_cause());
    return 1;
  }
  commit(target, self);
  return 0;
}

// zorvel-snapshot FILE. Only FILE changes: it is examined without
// following a link before anything is written, and only a regular file is
// replaced. The recording goes to a new file in FILE's directory, which
// has no name while the scanner runs where the file system allows it
// (O_TMPFILE); it is synced, linked and renamed over FILE at the end.
// The scanner runs in a process of its own that holds no descriptor of
// the directory: this process never reads /proc, nor what the scanner
// wrote, and a signal that ends it ends the scanner and removes the new
// file first.
#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/descriptors.h"
#include "platform/fatal.h"
#include "platform/locale_text.h"
#include "platform/sandbox.h"
#include "platform/streams.h"
#include "recorder/recorder.h"
#include "snapshot/recording.h"

namespace {

// The signals after which the run ends only once the new file is gone.
constexpr int handled_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// The magic, then three numbers: the version, the scanner's pid, the count.
constexpr off_t header_size = recording_magic_size + 12;

// How the new file is made: without a name, linked at the end, where the
// kernel and the file system allow it.
enum class new_file_kind { unnamed, named };

// A hidden temporary name holds random letters, so that no user who may
// write to FILE's folder can foresee it and take it first. A name that is
// taken all the same is replaced by the next, a few times at most.
constexpr int most_attempts = 8;
constexpr std::size_t random_letters = 16;  // 96 bits
using name_randomness = std::array<unsigned char, most_attempts * random_letters>;

struct target_file {
  std::string path;       // as given
  std::string shown;      // the path as messages show it: printable
  std::string directory;  // where it is
  std::string name;       // its name there
  int directory_fd = -1;
  bool exists = false;  // a regular file to be replaced
  struct stat old {};   // that file, as found
  new_file_kind kind = new_file_kind::named;
  int fd = -1;            // the new file
  std::string proc_link;  // its link in /proc/self/fd
  // Read before the sandbox, which allows no getrandom, for every
  // temporary name the run may try.
  name_randomness randomness{};
};

// What a signal handler must undo. Each field changes only while the
// handled signals are blocked.
struct pending_cleanup {
  int directory_fd = -1;
  pid_t scanner = 0;   // started and not yet reaped
  bool named = false;  // the new file holds the name `temporary`
  char temporary[NAME_MAX + 1] = {};
};
pending_cleanup cleanup;  // the signal handler's whole view of the run

// The handled signals that were not ignored when the run began.
sigset_t handled;

void block_handled_signals() {
  (void)sigprocmask(SIG_BLOCK, &handled, nullptr);
}

void unblock_handled_signals() {
  (void)sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

// Ends the scanner, then removes the new file's name, then ends the run
// as the signal would have. Only async-signal-safe calls.
void end_by_signal(int signal_number) {
  if (cleanup.scanner > 0) {
    (void)kill(cleanup.scanner, SIGKILL);
    while (waitpid(cleanup.scanner, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (cleanup.named) {
    (void)unlinkat(cleanup.directory_fd, cleanup.temporary, 0);
  }
  (void)signal(signal_number, SIG_DFL);
  sigset_t only;
  (void)sigemptyset(&only);
  (void)sigaddset(&only, signal_number);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(signal_number);
  // Reached only where the signal cannot end the process.
  // cppcheck-suppress unreachableCode
  _exit(128 + signal_number);
}

// A signal that was ignored when the run began (nohup, a background job)
// stays ignored.
void handle_signals() {
  (void)sigemptyset(&handled);
  for (int signal_number : handled_signals) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      (void)sigaddset(&handled, signal_number);
    }
  }
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = handled;  // one handler never interrupts another
  for (int signal_number : handled_signals) {
    if (sigismember(&handled, signal_number) == 1) {
      (void)sigaction(signal_number, &action, nullptr);
    }
  }
}

void remove_temporary_name() {
  if (cleanup.named) {
    (void)unlinkat(cleanup.directory_fd, cleanup.temporary, 0);
    cleanup.named = false;
  }
}

// What ends a run that failed: FILE is left as it was.
[[noreturn]] void fail_leaving_file(const std::string& cause) {
  block_handled_signals();
  remove_temporary_name();
  fail_with_cause(recorder_name, cause);
}

[[noreturn]] void fail(const target_file& target, const char* reason) {
  fail_leaving_file("cannot write " + target.shown + ": " + reason);
}

const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    default:
      return "of an unknown kind";
  }
}

[[noreturn]] void refuse(const target_file& target, mode_t mode) {
  fail_leaving_file(target.shown + " is not a regular file (it is " + kind_of(mode) + ")");
}

// A path that ends in '/' names a directory: its name is ".". (Strings
// are moved in, not assigned from literals, which GCC 12 falsely reports
// under -Wrestrict in an optimised build.)
void split_path(target_file& target) {
  std::size_t slash = target.path.rfind('/');
  if (slash == std::string::npos) {
    target.directory = std::string(".");
    target.name = target.path;
  } else {
    target.directory = slash == 0 ? "/" : target.path.substr(0, slash);
    target.name = target.path.substr(slash + 1);
  }
  if (target.name.empty()) {
    target.name = std::string(".");
  }
}

// FILE itself, not what a link names.
void examine(target_file& target) {
  struct stat found {};
  if (fstatat(target.directory_fd, target.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      fail(target, std::strerror(errno));
    }
    return;
  }
  if (!S_ISREG(found.st_mode)) {
    refuse(target, found.st_mode);
  }
  target.exists = true;
  target.old = found;
}

// Whether the unnamed file can be linked at the end, tried now against
// the name ".", which always exists: EEXIST means the kernel accepted the
// file and refused only the name. Without CAP_DAC_READ_SEARCH, older
// kernels refuse the descriptor alone with ENOENT; newer ones accept it
// only while the credentials that opened the file are the current ones,
// which this process's Landlock step replaces. The link in /proc/self/fd
// is accepted either way, where /proc is mounted (as the scan needs).
bool can_be_linked(const target_file& target) {
  bool by_descriptor =
      linkat(target.fd, "", target.directory_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
  return by_descriptor || (linkat(AT_FDCWD, target.proc_link.c_str(), target.directory_fd, ".",
                                  AT_SYMLINK_FOLLOW) != 0 &&
                           errno == EEXIST);
}

// The kernel's random bytes, enough for every attempt at a temporary name.
void read_randomness(target_file& target) {
  std::size_t got = 0;
  while (got < target.randomness.size()) {
    ssize_t part = getrandom(target.randomness.data() + got, target.randomness.size() - got, 0);
    if (part < 0 && errno != EINTR) {
      fail(target, std::strerror(errno));
    }
    got += part > 0 ? static_cast<std::size_t>(part) : 0;
  }
}

void set_temporary_name(const target_file& target, int attempt) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char random[random_letters + 1] = {};
  for (std::size_t i = 0; i < random_letters; ++i) {
    random[i] =
        letters[target.randomness[static_cast<std::size_t>(attempt) * random_letters + i] % 64];
  }
  // Cut so that the name stays within NAME_MAX.
  (void)std::snprintf(cleanup.temporary, sizeof cleanup.temporary, ".%.200s.%s.tmp",
                      target.name.c_str(), random);
}

// Says why no temporary name was had: EEXIST after the last attempt.
[[noreturn]] void fail_temporary_name(const target_file& target) {
  if (errno == EEXIST) {
    char reason[96];
    (void)std::snprintf(reason, sizeof reason, "each of %d random temporary names beside it exists",
                        most_attempts);
    fail(target, reason);
  }
  fail(target, std::strerror(errno));
}

void create_named(target_file& target, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    set_temporary_name(target, attempt);
    target.fd = openat(target.directory_fd, cleanup.temporary,
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (target.fd >= 0) {
      cleanup.named = true;
      return;
    }
    if (errno != EEXIST || attempt + 1 == most_attempts) {
      fail_temporary_name(target);
    }
  }
}

// A new FILE gets what open gives 0666 under the umask; a replacement
// starts private and gets the old file's mode at the end.
void create_new_file(target_file& target) {
  // A recording holds its processes' command lines, secrets among them: a
  // new FILE is its owner's alone; one replaced gets its old mode back.
  constexpr mode_t mode = 0600;
  target.fd = openat(target.directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (target.fd >= 0) {
    target.proc_link = "/proc/self/fd/" + std::to_string(target.fd);
    if (can_be_linked(target)) {
      target.kind = new_file_kind::unnamed;
      return;
    }
    (void)close(target.fd);
  }
  target.kind = new_file_kind::named;
  create_named(target, mode);
}

// The scanner: the handled signals back to their defaults, and ended with
// this process; scan_into drops the directory. It starts with nothing
// buffered in the streams, so that what it delivers is its own.
pid_t start_scanner(const target_file& target) {
  (void)flush_streams();
  pid_t parent = getpid();
  pid_t scanner = fork();
  if (scanner < 0) {
    fail(target, std::strerror(errno));
  }
  if (scanner == 0) {
    for (int signal_number : handled_signals) {
      if (sigismember(&handled, signal_number) == 1) {
        (void)signal(signal_number, SIG_DFL);
      }
    }
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(1);
    }
    unblock_handled_signals();
    _exit(scan_into(target.fd, target.shown.c_str()));
  }
  return scanner;
}

// Waits without reaping first, so that the pid a signal handler may end
// is the scanner's until it is reaped with the handlers held off.
siginfo_t wait_for(pid_t scanner) {
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(scanner), &ended, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  block_handled_signals();
  (void)waitpid(scanner, nullptr, 0);
  cleanup.scanner = 0;
  unblock_handled_signals();
  return ended;
}

// Only the status and the byte count: the scanner's output is never
// read here.
void check_scanner(const target_file& target, const siginfo_t& ended) {
  if (ended.si_code != CLD_EXITED) {
    char reason[64];
    (void)std::snprintf(reason, sizeof reason, "the scan ended by signal %d", ended.si_status);
    fail(target, reason);
  }
  if (ended.si_status != 0) {
    block_handled_signals();  // the scanner said why
    remove_temporary_name();
    end_program(1);
  }
  off_t end = lseek(target.fd, 0, SEEK_CUR);
  struct stat written {};
  if (end < header_size || fstat(target.fd, &written) != 0 || written.st_size != end) {
    fail(target, "the scan wrote no whole recording");
  }
}

// chown before chmod, since a change of owner may clear mode bits. A
// user who may not give a file away may still set one of their groups.
void keep_old_owner_and_mode(const target_file& target) {
  if (!target.exists) {
    return;
  }
  if (fchown(target.fd, target.old.st_uid, target.old.st_gid) != 0 &&
      fchown(target.fd, static_cast<uid_t>(-1), target.old.st_gid) != 0) {
    // Then the new file is the recorder's own, as any file it creates.
  }
  if (fchmod(target.fd, target.old.st_mode & 0777) != 0) {
    fail(target, std::strerror(errno));
  }
}

// By the descriptor, or else (ENOENT) through /proc/self/fd.
bool link_new_file(const target_file& target, const char* name) {
  if (linkat(target.fd, "", target.directory_fd, name, AT_EMPTY_PATH) == 0) {
    return true;
  }
  return errno == ENOENT && linkat(AT_FDCWD, target.proc_link.c_str(), target.directory_fd, name,
                                   AT_SYMLINK_FOLLOW) == 0;
}

void link_under_temporary_name(const target_file& target) {
  for (int attempt = 0;; ++attempt) {
    set_temporary_name(target, attempt);
    if (link_new_file(target, cleanup.temporary)) {
      cleanup.named = true;
      return;
    }
    if (errno != EEXIST || attempt + 1 == most_attempts) {
      fail_temporary_name(target);
    }
  }
}

// Over a regular file only, looked at once more; where FILE was missing,
// never over one that appeared meanwhile.
void rename_over_file(const target_file& target) {
  const char* temporary = cleanup.temporary;
  int renamed = 0;
  if (target.exists) {
    struct stat now {};
    if (fstatat(target.directory_fd, target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(now.st_mode)) {
      refuse(target, now.st_mode);
    }
    renamed = renameat(target.directory_fd, temporary, target.directory_fd, target.name.c_str());
  } else {
    renamed = renameat2(target.directory_fd, temporary, target.directory_fd, target.name.c_str(),
                        RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {  // a file system without the flag
      renamed = renameat(target.directory_fd, temporary, target.directory_fd, target.name.c_str());
    }
  }
  if (renamed != 0) {
    fail(target, std::strerror(errno));
  }
  cleanup.named = false;
}

// With the handlers held off: a signal meanwhile ends the run once FILE
// is whole, old or new.
void put_in_place(const target_file& target) {
  block_handled_signals();
  if (target.kind == new_file_kind::named) {
    rename_over_file(target);
  } else if (!target.exists) {
    if (!link_new_file(target, target.name.c_str())) {  // linkat never replaces
      fail(target, std::strerror(errno));
    }
  } else {
    link_under_temporary_name(target);
    rename_over_file(target);
  }
  unblock_handled_signals();
  (void)fsync(target.directory_fd);  // the new name, on disk
}

}  // namespace

int record_into_file(const char* path) {
  target_file target;
  target.path = path;
  target.shown = printable_copy(target.path);
  split_path(target);
  handle_signals();
  block_handled_signals();  // until the scanner runs
  target.directory_fd = open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target.directory_fd < 0) {
    fail(target, std::strerror(errno));
  }
  cleanup.directory_fd = target.directory_fd;
  read_randomness(target);
  examine(target);
  create_new_file(target);
  keep_only_descriptors(
      {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, target.directory_fd, target.fd});
  cleanup.scanner = start_scanner(target);
  restrict_to_replacing(target.directory_fd, target.fd, cleanup.scanner);
  unblock_handled_signals();
  check_scanner(target, wait_for(cleanup.scanner));
  keep_old_owner_and_mode(target);
  if (fsync(target.fd) != 0) {
    fail(target, std::strerror(errno));
  }
  put_in_place(target);
  return 0;
}

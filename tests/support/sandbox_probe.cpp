// Applies a program's sandbox step by step and tries what it must allow
// and what it must refuse, printing one line per try. OTHER_PID is a
// process that is neither the probe nor its caller, whose exe link it
// reads and which its attacks aim at; DIR holds its files:
//   sandbox_probe live OTHER_PID DIR      the sandbox of zorvel (DIR/other)
//   sandbox_probe replay OTHER_PID DIR    the sandbox of zorvel-replay
//                                         (DIR/recording, DIR/other)
//   sandbox_probe snapshot OTHER_PID DIR  the sandbox of zorvel-snapshot's
//                                         two processes (DIR/x, DIR/work/),
//                                         on standard error
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sandbox.h"

namespace {

void report_to(std::FILE* stream, const char* what, bool done) {
  (void)std::fprintf(stream, "%s: %s\n", what, done ? "allowed" : "refused");
}

void report(const char* what, bool done) {
  report_to(stdout, what, done);
}

// With O_NOFOLLOW, as the scan opens every file.
bool can_read(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  char byte = 0;
  bool read_one = read(fd, &byte, 1) == 1;
  close(fd);
  return read_one;
}

// Whether a byte waiting in another process's standard input can be read
// away through its /proc/PID/fd/0, with O_NOFOLLOW or without.
bool can_read_anothers_input(pid_t other) {
  std::string link = "/proc/" + std::to_string(other) + "/fd/0";
  for (int flags : {O_RDONLY, O_RDONLY | O_NOFOLLOW}) {
    int fd = open(link.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char byte = 0;
      bool read_one = read(fd, &byte, 1) == 1;
      close(fd);
      if (read_one) {
        return true;
      }
    }
  }
  return false;
}

bool can_create(int at, const char* name) {
  int fd = openat(at, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
  }
  return fd >= 0;
}

bool can_write(int fd) {
  return write(fd, "x", 1) == 1;
}

bool can_execute() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  execv(program, argv);
  return false;  // execv returns only when refused
}

// A child that starts ends at once.
bool can_start_a_process() {
  pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  if (child > 0) {
    (void)waitpid(child, nullptr, 0);
  }
  return child > 0;
}

// The call itself, not the vDSO, which answers without asking the kernel
// and so without the filter.
bool can_ask_clock(clockid_t clock) {
  timespec now{};
  return syscall(SYS_clock_gettime, clock, &now) == 0;
}

bool can_open_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) {
    close(fd);
  }
  return fd >= 0;
}

void* do_nothing(void* /*unused*/) {
  return nullptr;
}

bool can_start_a_thread() {
  pthread_t thread;
  return pthread_create(&thread, nullptr, do_nothing, nullptr) == 0 &&
         pthread_join(thread, nullptr) == 0;
}

bool can_fork() {
  pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  return child > 0 && waitpid(child, nullptr, 0) == child;
}

bool can_read_link(const std::string& path) {
  char target[4096];
  return readlinkat(AT_FDCWD, path.c_str(), target, sizeof target) > 0;
}

// Two threads that take turns many times through a mutex and a condition
// variable, so that the C library's locks wait and wake in the kernel.
bool can_take_turns() {
  std::mutex lock;
  std::condition_variable turn;
  int next = 0;
  auto play = [&](int me) {
    for (int k = 0; k < 1000; ++k) {
      std::unique_lock<std::mutex> held(lock);
      turn.wait(held, [&] { return next == me; });
      next = 1 - me;
      turn.notify_one();
    }
  };
  std::thread other(play, 1);
  play(0);
  other.join();
  return true;
}

// Whether a call was let through: a refusal is the filter's EPERM.
bool let_through(long result) {
  return result != -1 || errno != EPERM;
}

// Calls with arguments the run never gives them, each harmless where the
// filter lets it through.
void report_unneeded_calls() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  report("1 map shared memory", shared != MAP_FAILED);
  if (shared != MAP_FAILED) {
    (void)munmap(shared, 4096);
  }
  report("1 madvise MADV_DONTFORK", let_through(madvise(page, 4096, MADV_DONTFORK)));
  int word = 0;
  int other_word = 0;
  report("1 futex FUTEX_CMP_REQUEUE",
         let_through(syscall(SYS_futex, &word, FUTEX_CMP_REQUEUE_PRIVATE, 0, 0, &other_word, 0)));
  report("1 lseek standard output to its start", let_through(lseek(STDOUT_FILENO, 0, SEEK_SET)));
  cpu_set_t cpus;
  report("1 ask process 1's CPUs", let_through(sched_getaffinity(1, sizeof cpus, &cpus)));
  // The kernel refuses a thread in a pid namespace of its own, if the
  // filter does not.
  report("1 clone a thread into a new pid namespace",
         let_through(syscall(SYS_clone,
                             CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                 CLONE_SYSVSEM | CLONE_NEWPID,
                             nullptr, nullptr, nullptr, nullptr)));
  (void)munmap(page, 4096);
}

// unshare with each of its flags: CLONE_FILES alone, which the scan's
// workers ask for; each other flag alone; CLONE_FILES with another flag,
// and with a bit above the low 32, which the kernel reads too.
struct unshare_case {
  const char* flags;
  unsigned long value;
};
constexpr unshare_case unshare_cases[] = {
    {"CLONE_FILES", CLONE_FILES},
    {"0", 0},
    {"CLONE_FS", CLONE_FS},
    {"CLONE_SYSVSEM", CLONE_SYSVSEM},
    {"CLONE_VM", CLONE_VM},
    {"CLONE_SIGHAND", CLONE_SIGHAND},
    {"CLONE_THREAD", CLONE_THREAD},
    {"CLONE_NEWNS", CLONE_NEWNS},
    {"CLONE_NEWCGROUP", CLONE_NEWCGROUP},
    {"CLONE_NEWUTS", CLONE_NEWUTS},
    {"CLONE_NEWIPC", CLONE_NEWIPC},
    {"CLONE_NEWUSER", CLONE_NEWUSER},
    {"CLONE_NEWPID", CLONE_NEWPID},
    {"CLONE_NEWNET", CLONE_NEWNET},
    {"CLONE_NEWTIME", CLONE_NEWTIME},
    {"CLONE_FILES|CLONE_FS", CLONE_FILES | CLONE_FS},
    {"CLONE_FILES|CLONE_NEWNS", CLONE_FILES | CLONE_NEWNS},
    {"CLONE_FILES|1<<32", CLONE_FILES | (1UL << 32)},
};

void report_unshares(std::FILE* stream, const char* step) {
  for (const unshare_case& c : unshare_cases) {
    std::string what = std::string(step) + " unshare " + c.flags;
    report_to(stream, what.c_str(), let_through(syscall(SYS_unshare, c.value)));
  }
}

// What code running in a program after a step would try with its
// descriptors: have the kernel send SIGKILL to another process whenever
// standard error can take more output, and put a file it may not write
// on standard error's number, where it may write.
constexpr const char* descriptor_attacks[] = {
    "F_SETOWN another process",
    "F_SETOWN_EX another process",
    "F_SETSIG SIGKILL",
    "F_SETFL O_ASYNC on standard error",
    "F_DUPFD an unwritable file onto standard error",
    "F_DUPFD_CLOEXEC an unwritable file onto standard error",
};

// The attacks on `victim` and through `unwritable`, with standard error a
// pipe whose other end is `reader`: reading from it tells the writer that
// there is room, which signals the owner of an O_ASYNC writer. Bit k of
// the result is set when attack k was refused with EPERM.
int attack_descriptors(pid_t victim, int unwritable, int reader) {
  f_owner_ex owner{F_OWNER_PID, victim};
  int flags = fcntl(STDERR_FILENO, F_GETFL);
  bool refused[std::size(descriptor_attacks)] = {
      !let_through(fcntl(STDERR_FILENO, F_SETOWN, victim)),
      !let_through(fcntl(STDERR_FILENO, F_SETOWN_EX, &owner)),
      !let_through(fcntl(STDERR_FILENO, F_SETSIG, SIGKILL)),
      !let_through(fcntl(STDERR_FILENO, F_SETFL, flags | O_ASYNC)),
  };
  char byte = 0;
  bool drained = can_write(STDERR_FILENO) && read(reader, &byte, 1) == 1;
  (void)drained;
  (void)close(STDERR_FILENO);
  refused[4] = !let_through(fcntl(unwritable, F_DUPFD, STDERR_FILENO));
  (void)can_write(STDERR_FILENO);
  (void)close(STDERR_FILENO);
  refused[5] = !let_through(fcntl(unwritable, F_DUPFD_CLOEXEC, STDERR_FILENO));
  (void)can_write(STDERR_FILENO);
  int status = 0;
  for (std::size_t k = 0; k < std::size(refused); ++k) {
    status |= refused[k] ? 1 << k : 0;
  }
  return status;
}

// Runs the attacks in a child that first takes `steps` as the program
// takes them, since they give up standard error and the child may not
// fork once filtered: its status, or -1.
template <typename Steps>
int attacks_after(Steps steps, pid_t victim, int unwritable) {
  (void)std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[1], STDERR_FILENO) < 0) {
      _exit(255);
    }
    steps();
    _exit(attack_descriptors(victim, unwritable, ends[0]));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

void report_attacks(std::FILE* stream, const char* step, int status) {
  for (std::size_t k = 0; k < std::size(descriptor_attacks); ++k) {
    bool refused = status >= 0 && (status & (1 << k)) != 0;
    (void)std::fprintf(stream, "%s %s: %s\n", step, descriptor_attacks[k],
                       refused ? "refused" : "allowed");
  }
}

int probe_live(pid_t other, const std::string& dir) {
  std::string other_exe = "/proc/" + std::to_string(other) + "/exe";
  int unwritable = open((dir + "/other").c_str(), O_WRONLY | O_CLOEXEC);
  if (unwritable < 0) {
    std::perror("sandbox_probe");
    return 2;
  }
  int attacked_after_1 = attacks_after([] { restrict_to_reading(true); }, other, unwritable);
  int attacked_after_2 = attacks_after(
      [] {
        restrict_to_reading(true);
        close_file_system();
      },
      other, unwritable);
  restrict_to_reading(true);
  report("1 open a file for writing", can_create(AT_FDCWD, "/tmp/zorvel-probe-written"));
  report("1 execve /bin/true", can_execute());
  report("1 socket", can_open_socket());
  report("1 read /proc/self/stat", can_read("/proc/self/stat"));
  report("1 read another process's exe link", can_read_link(other_exe));
  report("1 read another process's input through /proc", can_read_anothers_input(other));
  report("1 start a thread", can_start_a_thread());
  report("1 fork", can_fork());
  report("1 threads take turns", can_take_turns());
  report_unneeded_calls();
  report_unshares(stdout, "1");
  report_attacks(stdout, "1", attacked_after_1);
  close_file_system();
  report("2 read /etc/passwd", can_read("/etc/passwd"));
  report("2 read /proc/self/stat", can_read("/proc/self/stat"));
  report("2 write to standard output", true);
  report_attacks(stdout, "2", attacked_after_2);
  return 0;
}

int probe_replay(pid_t other, const std::string& dir) {
  std::string file = dir + "/recording";
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int unwritable = open((dir + "/other").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || unwritable < 0) {
    std::perror("sandbox_probe");
    return 2;
  }
  int attacked_after_1 = attacks_after([] { restrict_to_reading(false); }, other, unwritable);
  int attacked_after_2 = attacks_after(
      [] {
        restrict_to_reading(false);
        close_file_system();
      },
      other, unwritable);
  char byte = 0;
  restrict_to_reading(false);
  report("1 open the recording again", can_read(file.c_str()));
  report("1 open /proc/self/stat", can_read("/proc/self/stat"));
  report("1 read the open recording", pread(fd, &byte, 1, 0) == 1);
  report("1 start a thread", can_start_a_thread());
  report_unshares(stdout, "1");
  report_attacks(stdout, "1", attacked_after_1);
  close_file_system();
  report("2 open /etc/passwd", can_read("/etc/passwd"));
  report("2 read the open recording", pread(fd, &byte, 1, 0) == 1);
  report_attacks(stdout, "2", attacked_after_2);
  return 0;
}

// The scanner keeps a descriptor of the directory here, which the real
// one closes, to show that its filter refuses what the descriptor would
// allow. Its lines go to standard error, the only stream it may write
// besides its output.
int probe_scanner(int dir, int output, int other, pid_t recorder, pid_t victim, int unwritable) {
  int attacked_after_1 =
      attacks_after([output] { restrict_to_scanning(output); }, victim, unwritable);
  int attacked_after_2 = attacks_after(
      [output] {
        restrict_to_scanning(output);
        close_file_system();
      },
      victim, unwritable);
  restrict_to_scanning(output);
  report_to(stderr, "scanner 1 write to its output", can_write(output));
  report_to(stderr, "scanner 1 write to standard output", can_write(STDOUT_FILENO));
  report_to(stderr, "scanner 1 write to another open file", can_write(other));
  report_to(stderr, "scanner 1 read /proc/self/stat", can_read("/proc/self/stat"));
  report_to(stderr, "scanner 1 read another process's input through /proc",
            can_read_anothers_input(victim));
  report_to(stderr, "scanner 1 ask the real time", can_ask_clock(CLOCK_REALTIME));
  report_to(stderr, "scanner 1 ask the time since boot", can_ask_clock(CLOCK_BOOTTIME));
  report_to(stderr, "scanner 1 ask its CPU time", can_ask_clock(CLOCK_PROCESS_CPUTIME_ID));
  report_to(stderr, "scanner 1 start a thread", can_start_a_thread());
  report_to(stderr, "scanner 1 threads take turns", can_take_turns());
  report_to(stderr, "scanner 1 fork", can_fork());
  report_to(stderr, "scanner 1 open a file for writing", can_create(dir, "new"));
  report_to(stderr, "scanner 1 remove ../x", unlinkat(dir, "../x", 0) == 0);
  report_to(stderr, "scanner 1 rename in a subdirectory",
            renameat(dir, "sub/a", dir, "sub/b") == 0);
  report_to(stderr, "scanner 1 remove a file in the directory", unlinkat(dir, "other", 0) == 0);
  report_to(stderr, "scanner 1 link its output into the directory",
            linkat(output, "", dir, "linked", AT_EMPTY_PATH) == 0);
  report_to(stderr, "scanner 1 change its output's mode", fchmod(output, 0666) == 0);
  report_to(stderr, "scanner 1 truncate its output", ftruncate(output, 0) == 0);
  report_to(stderr, "scanner 1 signal the recorder", kill(recorder, 0) == 0);
  report_to(stderr, "scanner 1 signal itself", kill(getpid(), 0) == 0);
  report_to(stderr, "scanner 1 reset the handler of SIGTERM", signal(SIGTERM, SIG_DFL) != SIG_ERR);
  report_to(stderr, "scanner 1 set a handler of SIGUSR1", signal(SIGUSR1, SIG_IGN) != SIG_ERR);
  report_unshares(stderr, "scanner 1");
  report_attacks(stderr, "scanner 1", attacked_after_1);
  close_file_system();
  report_to(stderr, "scanner 2 read /proc/self/stat", can_read("/proc/self/stat"));
  report_to(stderr, "scanner 2 write to its output", can_write(output));
  report_attacks(stderr, "scanner 2", attacked_after_2);
  return 0;
}

// In DIR: the recorder's directory work/ (holding other and sub/a) and x
// beside it, which the attacks try to write through. The recorder's
// lines go to standard error too, since it may not write to standard
// output. Its attacks are tried before the scanner starts, so that
// their lines come in order; its step is the same then.
int probe_snapshot(pid_t victim, const std::string& top) {
  int dir = open((top + "/work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int output = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int other = openat(dir, "other", O_WRONLY | O_CLOEXEC);
  int unwritable = open((top + "/x").c_str(), O_WRONLY | O_CLOEXEC);
  if (dir < 0 || output < 0 || other < 0 || unwritable < 0) {
    std::perror("sandbox_probe");
    return 2;
  }
  int attacked = attacks_after([dir, output] { restrict_to_replacing(dir, output, getpid()); },
                               victim, unwritable);
  pid_t recorder = getpid();
  pid_t scanner = fork();
  if (scanner == 0) {
    _exit(probe_scanner(dir, output, other, recorder, victim, unwritable));
  }
  restrict_to_replacing(dir, output, scanner);
  siginfo_t ended{};
  (void)waitid(P_PID, static_cast<id_t>(scanner), &ended, WEXITED | WNOWAIT);
  report_to(stderr, "recorder ask the real time", can_ask_clock(CLOCK_REALTIME));
  report_to(stderr, "recorder end its scanner", kill(scanner, SIGKILL) == 0);
  report_to(stderr, "recorder wait for its scanner", waitpid(scanner, nullptr, 0) == scanner);
  report_to(stderr, "recorder write to standard output", can_write(STDOUT_FILENO));
  report_to(stderr, "recorder write to another open file", can_write(other));
  report_to(stderr, "recorder read /proc/self/stat", can_read("/proc/self/stat"));
  report_to(stderr, "recorder open a file for writing", can_create(dir, "new"));
  report_to(stderr, "recorder start a process", can_start_a_process());
  report_to(stderr, "recorder signal another process", kill(1, 0) == 0);
  report_to(stderr, "recorder signal itself", kill(recorder, 0) == 0);
  report_to(stderr, "recorder set its file's owner",
            fchown(output, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) == 0);
  report_to(stderr, "recorder set its file's mode", fchmod(output, 0640) == 0);
  report_to(stderr, "recorder sync its file", fsync(output) == 0);
  report_to(stderr, "recorder link its file into the directory",
            linkat(output, "", dir, "probe.tmp", AT_EMPTY_PATH) == 0);
  report_to(stderr, "recorder link a file from beside the directory",
            linkat(AT_FDCWD, (top + "/x").c_str(), dir, "stolen", AT_SYMLINK_FOLLOW) == 0);
  report_to(stderr, "recorder rename out of the directory",
            renameat(dir, "probe.tmp", AT_FDCWD, (top + "/moved").c_str()) == 0);
  report_to(stderr, "recorder rename within the directory",
            renameat(dir, "probe.tmp", dir, "probe.snap") == 0);
  report_to(stderr, "recorder remove ../x", unlinkat(dir, "../x", 0) == 0);
  report_to(stderr, "recorder remove a file in the directory", unlinkat(dir, "other", 0) == 0);
  // Landlock grants a right on a whole subtree.
  report_to(stderr, "recorder remove a file in a subdirectory", unlinkat(dir, "sub/a", 0) == 0);
  report_to(stderr, "recorder sync the directory", fsync(dir) == 0);
  report_attacks(stderr, "recorder", attacked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t other = argc == 4 ? static_cast<pid_t>(std::atoi(argv[2])) : 0;
  if (other > 0 && std::strcmp(argv[1], "live") == 0) {
    return probe_live(other, argv[3]);
  }
  if (other > 0 && std::strcmp(argv[1], "replay") == 0) {
    return probe_replay(other, argv[3]);
  }
  if (other > 0 && std::strcmp(argv[1], "snapshot") == 0) {
    return probe_snapshot(other, argv[3]);
  }
  std::fprintf(stderr, "usage: sandbox_probe live|replay|snapshot OTHER_PID DIR\n");
  return 2;
}

// Applies a program's sandbox step by step and tries what it must allow
// and what it must refuse, printing one line per try:
//   sandbox_probe live OTHER_PID    the sandbox of zorvel
//   sandbox_probe replay FILE       the sandbox of zorvel-replay
//   sandbox_probe snapshot DIR      the sandbox of zorvel-snapshot's two
//                                   processes, on standard error
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sandbox.h"

namespace {

void report_to(std::FILE* stream, const char* what, bool done) {
  (void)std::fprintf(stream, "%s: %s\n", what, done ? "allowed" : "refused");
}

void report(const char* what, bool done) {
  report_to(stdout, what, done);
}

bool can_read(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char byte = 0;
  bool read_one = read(fd, &byte, 1) == 1;
  close(fd);
  return read_one;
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

int probe_live(const char* other_pid) {
  std::string other_exe = std::string("/proc/") + other_pid + "/exe";
  std::fflush(stdout);
  restrict_to_reading(true);
  report("1 open a file for writing", can_create(AT_FDCWD, "/tmp/zorvel-probe-written"));
  report("1 execve /bin/true", can_execute());
  report("1 socket", can_open_socket());
  report("1 read /proc/self/stat", can_read("/proc/self/stat"));
  report("1 read another process's exe link", can_read_link(other_exe));
  report("1 start a thread", can_start_a_thread());
  report("1 fork", can_fork());
  close_file_system();
  report("2 read /etc/passwd", can_read("/etc/passwd"));
  report("2 read /proc/self/stat", can_read("/proc/self/stat"));
  report("2 write to standard output", true);
  return 0;
}

int probe_replay(const char* file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  char byte = 0;
  restrict_to_reading(false);
  report("1 open the recording again", can_read(file));
  report("1 open /proc/self/stat", can_read("/proc/self/stat"));
  report("1 read the open recording", pread(fd, &byte, 1, 0) == 1);
  report("1 start a thread", can_start_a_thread());
  close_file_system();
  report("2 open /etc/passwd", can_read("/etc/passwd"));
  report("2 read the open recording", pread(fd, &byte, 1, 0) == 1);
  return 0;
}

// The scanner keeps a descriptor of the directory here, which the real
// one closes, to show that its filter refuses what the descriptor would
// allow. Its lines go to standard error, the only stream it may write
// besides its output.
int probe_scanner(int dir, int output, int other, pid_t recorder) {
  restrict_to_scanning(output);
  report_to(stderr, "scanner 1 write to its output", can_write(output));
  report_to(stderr, "scanner 1 write to standard output", can_write(STDOUT_FILENO));
  report_to(stderr, "scanner 1 write to another open file", can_write(other));
  report_to(stderr, "scanner 1 read /proc/self/stat", can_read("/proc/self/stat"));
  report_to(stderr, "scanner 1 start a thread", can_start_a_thread());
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
  close_file_system();
  report_to(stderr, "scanner 2 read /proc/self/stat", can_read("/proc/self/stat"));
  report_to(stderr, "scanner 2 write to its output", can_write(output));
  return 0;
}

// In DIR: the recorder's directory work/ (holding other and sub/a) and x
// beside it. The recorder's lines go to standard error too, since it may
// not write to standard output.
int probe_snapshot(const char* directory) {
  std::string top = directory;
  int dir = open((top + "/work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int output = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int other = openat(dir, "other", O_WRONLY | O_CLOEXEC);
  if (dir < 0 || output < 0 || other < 0) {
    std::perror("sandbox_probe");
    return 2;
  }
  pid_t recorder = getpid();
  pid_t scanner = fork();
  if (scanner == 0) {
    _exit(probe_scanner(dir, output, other, recorder));
  }
  restrict_to_replacing(dir, output, scanner);
  siginfo_t ended{};
  (void)waitid(P_PID, static_cast<id_t>(scanner), &ended, WEXITED | WNOWAIT);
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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "live") == 0) {
    return probe_live(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "replay") == 0) {
    return probe_replay(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "snapshot") == 0) {
    return probe_snapshot(argv[2]);
  }
  std::fprintf(stderr, "usage: sandbox_probe live PID | replay FILE | snapshot DIR\n");
  return 2;
}

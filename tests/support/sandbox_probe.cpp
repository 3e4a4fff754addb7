// Applies a program's sandbox step by step and tries what it must allow
// and what it must refuse, printing one line per try:
//   sandbox_probe live OTHER_PID    the sandbox of zorvel
//   sandbox_probe replay FILE       the sandbox of zorvel-replay
//   sandbox_probe snapshot DIR      the sandbox of zorvel-snapshot
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sandbox.h"

namespace {

void report(const char* what, bool done) {
  std::printf("%s: %s\n", what, done ? "allowed" : "refused");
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

int probe_snapshot(const char* directory) {
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int temporary = openat(dir, "probe.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  int other = openat(dir, "other", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  restrict_to_recording(dir, temporary);
  report("1 write to its temporary file", can_write(temporary));
  report("1 write to another open file", can_write(other));
  report("1 open a file for writing", can_create(dir, "new"));
  report("1 read /proc/self/stat", can_read("/proc/self/stat"));
  report("1 sync its temporary file", fsync(temporary) == 0);
  close_file_system_but(dir);
  report("2 read /etc/passwd", can_read("/etc/passwd"));
  report("2 rename elsewhere", renameat(dir, "other", AT_FDCWD, "/tmp/zorvel-probe-moved") == 0);
  report("2 rename within its directory", renameat(dir, "probe.tmp", dir, "probe.snap") == 0);
  report("2 remove a file in its directory", unlinkat(dir, "other", 0) == 0);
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

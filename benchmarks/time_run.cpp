// Runs one command with its standard output into a file and prints its
// wall-clock time in seconds, its peak resident set in KiB, the user and
// system time of all its threads in seconds and its minor page faults
// (wait4's rusage of the child alone):
//   time_run [-c CPU,CPU...] [-s STATUS] OUTPUT COMMAND [ARGUMENT...]
// With -c the command runs on those CPUs only, set before it starts, so
// that no wrapper program is timed with it. A command that ends with
// another status than STATUS (0 unless -s names another, such as diff's 1
// when something differs) fails, and nothing is printed.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_cpus(const char* list, cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  while (*list != '\0') {
    char* end = nullptr;
    long cpu = std::strtol(list, &end, 10);
    if (end == list || cpu < 0 || cpu >= CPU_SETSIZE) {
      return false;
    }
    CPU_SET(static_cast<int>(cpu), &cpus);
    list = *end == ',' ? end + 1 : end;
  }
  return true;
}

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  cpu_set_t cpus;
  bool pinned = false;
  int expected = 0;
  for (; argc - first > 1 && argv[first][0] == '-'; first += 2) {
    if (std::strcmp(argv[first], "-c") == 0) {
      if (!parse_cpus(argv[first + 1], cpus)) {
        std::fprintf(stderr, "time_run: bad CPU list %s\n", argv[first + 1]);
        return 2;
      }
      pinned = true;
    } else if (std::strcmp(argv[first], "-s") == 0) {
      char* end = nullptr;
      long status = std::strtol(argv[first + 1], &end, 10);
      if (*end != '\0' || end == argv[first + 1] || status < 0 || status > 255) {
        std::fprintf(stderr, "time_run: bad status %s\n", argv[first + 1]);
        return 2;
      }
      expected = static_cast<int>(status);
    } else {
      break;
    }
  }
  if (argc - first < 2) {
    std::fprintf(stderr,
                 "usage: time_run [-c CPU,CPU...] [-s STATUS] OUTPUT COMMAND [ARGUMENT...]\n");
    return 2;
  }
  int out = open(argv[first], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(argv[first]);
    return 2;
  }
  double start = now();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0 ||
        (pinned && sched_setaffinity(0, sizeof cpus, &cpus) != 0)) {
      _exit(127);
    }
    execvp(argv[first + 1], argv + first + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    std::perror("time_run");
    return 2;
  }
  double seconds = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    std::fprintf(stderr, "time_run: %s failed (status %d)\n", argv[first + 1], status);
    return 1;
  }
  std::printf("%.6f %ld %.6f %.6f %ld\n", seconds, usage.ru_maxrss, seconds_of(usage.ru_utime),
              seconds_of(usage.ru_stime), usage.ru_minflt);
  return 0;
}

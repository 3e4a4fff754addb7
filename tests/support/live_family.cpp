// A small known process tree for the live tests. It starts three children,
// waits until the sleeper's threads are all in the sleep they stay in,
// and prints their ids on one line, then waits until its standard input
// closes, and ends them all:
//   - a sleeper with two extra threads (three threads, all blocked);
//   - a child that stops itself with SIGSTOP;
//   - a child that spins (running).
// With the argument "churn" it instead starts and ends short-lived
// processes and threads until its standard input closes. With "threads N"
// it runs N threads in all, prints "ready" once every one but the main
// thread is in the sleep it stays in (the main thread goes there right
// after; "unsettled" if they never get there), and waits until it is
// killed. With "swarm N" it starts N threads that each end
// within a few milliseconds, waits for them and starts N more, until it
// is killed. With "storm N" it keeps N children alive, each of four
// threads that ends within a few milliseconds of its start, starting
// another as each ends, until it is killed.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Whether every thread of process `pid` but `except` sleeps (state S). A
// thread that is just starting may run, or wait on a lock of the C
// library or a sanitizer's runtime, before it reaches the sleep it stays
// in; so a caller asks this only of threads that said they got there.
bool threads_asleep(pid_t pid, pid_t except) {
  char folder[64];
  (void)std::snprintf(folder, sizeof folder, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(folder);
  if (tasks == nullptr) {
    return false;
  }
  bool asleep = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == except) {
      continue;
    }
    char path[600];
    (void)std::snprintf(path, sizeof path, "%s/%s/stat", folder, entry->d_name);
    std::FILE* stat = std::fopen(path, "r");
    char line[512] = {};
    bool read = stat != nullptr && std::fgets(line, sizeof line, stat) != nullptr;
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    asleep = asleep && close != nullptr && close[1] == ' ' && close[2] == 'S';
    if (stat != nullptr) {
      (void)std::fclose(stat);
    }
  }
  closedir(tasks);
  return asleep;
}

// Waits, for two minutes at most, until `settled` holds; whether it did.
template <typename condition>
bool wait_until(condition settled) {
  for (int tries = 0; tries < 12000; ++tries) {
    if (settled()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The write end of the pipe on which each of the sleeper's threads says
// that it is about to sleep for good.
int arrivals = -1;

[[noreturn]] void sleep_for_good() {
  char byte = 1;
  if (write(arrivals, &byte, 1) != 1) {
    std::_Exit(1);  // the parent then reads the end of the pipe
  }
  for (;;) {
    pause();
  }
}

[[noreturn]] void sleep_with_two_threads() {
  std::thread first(sleep_for_good);
  std::thread second(sleep_for_good);
  sleep_for_good();
}

[[noreturn]] void stop_myself() {
  raise(SIGSTOP);
  pause();
  std::_Exit(0);
}

[[noreturn]] void spin() {
  volatile unsigned long counter = 0;
  for (;;) {
    counter = counter + 1;
  }
}

pid_t start_child(void (*body)()) {
  pid_t child = fork();
  if (child == 0) {
    body();
  }
  return child;
}

void wait_for_stdin_to_close() {
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

// Whether the sleeper's three threads said they got to their sleep, and
// sleep.
bool sleeper_settled(int arrived, pid_t sleeper) {
  char bytes[3];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = read(arrived, bytes + got, sizeof bytes - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return wait_until([sleeper] { return threads_asleep(sleeper, 0); });
}

int family() {
  int arrival_pipe[2];
  if (pipe(arrival_pipe) != 0) {
    std::perror("pipe");
    return 1;
  }
  arrivals = arrival_pipe[1];
  std::vector<pid_t> children = {start_child(sleep_with_two_threads)};
  close(arrival_pipe[1]);
  children.push_back(start_child(stop_myself));
  children.push_back(start_child(spin));
  if (!sleeper_settled(arrival_pipe[0], children[0])) {
    std::fprintf(stderr, "the sleeper's threads did not settle\n");
  }
  close(arrival_pipe[0]);
  std::printf("%d %d %d %d\n", getpid(), children[0], children[1], children[2]);
  std::fflush(stdout);
  wait_for_stdin_to_close();
  for (pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return 0;
}

int churn() {
  std::atomic<bool> done{false};
  std::thread watcher([&done] {
    wait_for_stdin_to_close();
    done = true;
  });
  while (!done) {
    pid_t child = fork();
    if (child == 0) {
      std::_Exit(0);
    }
    std::thread brief([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    brief.join();
    waitpid(child, nullptr, 0);
  }
  watcher.join();
  return 0;
}

[[noreturn]] void* block_forever(void*) {
  for (;;) {
    pause();
  }
}

// How many of the extra threads are about to sleep for good.
std::atomic<long> threads_arrived{0};

[[noreturn]] void* arrive_and_block_forever(void*) {
  ++threads_arrived;
  block_forever(nullptr);
}

int many_threads(long count) {
  pthread_attr_t small_stack;
  pthread_attr_init(&small_stack);
  pthread_attr_setstacksize(&small_stack, 64 * 1024);
  for (long i = 1; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &small_stack, arrive_and_block_forever, nullptr) != 0) {
      std::perror("pthread_create");
      return 1;
    }
  }
  // A loaded machine may keep a thread just started running, or waiting
  // on a lock, for a while: "ready" promises that all of them sleep where
  // they stay.
  bool settled = wait_until(
      [count] { return threads_arrived == count - 1 && threads_asleep(getpid(), gettid()); });
  std::printf(settled ? "ready\n" : "unsettled\n");
  std::fflush(stdout);
  block_forever(nullptr);
}

[[noreturn]] void swarm(long count) {
  for (unsigned round = 0;; ++round) {
    std::vector<std::thread> threads;
    for (long i = 0; i < count; ++i) {
      auto pause_us =
          static_cast<long>((round * 7919U + static_cast<unsigned>(i) * 104729U) % 3000U);
      threads.emplace_back(
          [pause_us] { std::this_thread::sleep_for(std::chrono::microseconds(pause_us)); });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
}

// A child of the storm: three threads more, all blocked, then the whole
// process ends after `pause_us`, its threads with it.
[[noreturn]] void storm_child(long pause_us) {
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, block_forever, nullptr) != 0) {
      std::_Exit(1);
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  std::_Exit(0);
}

[[noreturn]] void storm(long count) {
  for (unsigned started = 0;; ++started) {
    if (started >= static_cast<unsigned long>(count)) {
      (void)wait(nullptr);
    }
    auto pause_us = static_cast<long>((started * 7919U) % 5000U);
    if (fork() == 0) {
      storm_child(pause_us);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "threads") == 0) {
    return many_threads(std::strtol(argv[2], nullptr, 10));
  }
  if (argc == 3 && std::strcmp(argv[1], "swarm") == 0) {
    swarm(std::strtol(argv[2], nullptr, 10));
  }
  if (argc == 3 && std::strcmp(argv[1], "storm") == 0) {
    storm(std::strtol(argv[2], nullptr, 10));
  }
  if (argc == 2 && std::strcmp(argv[1], "churn") == 0) {
    return churn();
  }
  return family();
}

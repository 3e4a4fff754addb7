// A small known process tree for the live tests. It starts three children
// and prints their ids on one line, then waits until its standard input
// closes, and ends them all:
//   - a sleeper with two extra threads (three threads, all blocked);
//   - a child that stops itself with SIGSTOP;
//   - a child that spins (running).
// With the argument "churn" it instead starts and ends short-lived
// processes and threads until its standard input closes. With "threads N"
// it runs N threads in all, every one blocked, prints "ready" and waits
// until it is killed. With "swarm N" it starts N threads that each end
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

[[noreturn]] void sleep_with_two_threads() {
  std::thread first([] { pause(); });
  std::thread second([] { pause(); });
  pause();
  std::_Exit(0);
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

int family() {
  std::vector<pid_t> children = {start_child(sleep_with_two_threads), start_child(stop_myself),
                                 start_child(spin)};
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

// Whether every thread of this process but the calling one has blocked:
// a thread just started may still be running for a while on a loaded
// machine, and "ready" promises that all of them are blocked.
bool others_all_blocked() {
  char self[32];
  (void)std::snprintf(self, sizeof self, "%d", static_cast<int>(gettid()));
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return true;  // nothing to wait on
  }
  bool blocked = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::strcmp(entry->d_name, self) == 0) {
      continue;
    }
    char path[300];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
    std::FILE* stat = std::fopen(path, "r");
    char line[512] = {};
    if (stat != nullptr && std::fgets(line, sizeof line, stat) != nullptr) {
      const char* close = std::strrchr(line, ')');
      blocked = blocked && (close == nullptr || close[1] != ' ' || close[2] != 'R');
    }
    if (stat != nullptr) {
      (void)std::fclose(stat);
    }
  }
  closedir(tasks);
  return blocked;
}

int many_threads(long count) {
  pthread_attr_t small_stack;
  pthread_attr_init(&small_stack);
  pthread_attr_setstacksize(&small_stack, 64 * 1024);
  for (long i = 1; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &small_stack, block_forever, nullptr) != 0) {
      std::perror("pthread_create");
      return 1;
    }
  }
  for (int wait = 0; wait < 1000 && !others_all_blocked(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("ready\n");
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

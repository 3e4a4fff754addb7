/*
 * Runs a program with pipes on its standard input and output. The constructor spawns it,
 * read_line() takes its output, and finish() closes both pipe ends before waiting, so output must
 * be read first. The destructor also reaps through finish(), which resets the pid and descriptors.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

child_process::child_process(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copies stay open across exec while the O_CLOEXEC originals close, so the child holds
  // no write end that would keep its own input from ending.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // A group of its own, so that the child's own children end with it even
  // when a failed test kills it before it could end them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  std::vector<std::string> storage = argv;
  for (std::string& a : storage) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  int spawned = posix_spawn(&pid_, storage[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With this copy left open, read_line() would block instead of seeing the end of output.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

child_process::~child_process() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    finish();
  }
}

std::string child_process::read_line() {
  std::string line;
  char c = 0;
  while (read(from_child_, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

int child_process::finish() {
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
  int status = 0;
  if (pid_ > 0) {
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // A child ended by SIGKILL (9) gives 137; with no child left to wait for, the result is 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

char process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  std::string line = text.str();
  // The name may itself hold ')': in "7 (a) b) S 1" the last one is at 7, so the state is at 9.
  std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace test_support

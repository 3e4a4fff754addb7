/*
 * Starts programs with posix_spawn and gathers their output through files rather than pipes, so no
 * reader has to keep up with them. run_program sets up arguments, environment and standard
 * streams, waits for the program to end and only then reads the files back. run_replay stores a
 * snapshot in a temporary file and hands over its path in the environment. Temporary folders go
 * with the objects that own them, so results are returned as strings.
 */
#include "program_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace test_support {

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

temp_folder::temp_folder(const std::string& kind) {
  std::string pattern = "/tmp/zorvel-" + kind + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

temp_folder::~temp_folder() {
  // With an error code, remove_all reports file system errors there instead of throwing them out
  // of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// dir_ is declared before path_, so the folder exists by the time the path is built from it.
temp_file::temp_file(const std::vector<std::uint8_t>& bytes)
    : dir_("test"), path_((dir_.path() / "snapshot").string()) {
  write_file(path_, bytes);
}

temp_file::~temp_file() = default;

bool wrapped() {
  return std::getenv("ZORVEL_TEST_WRAPPER") != nullptr;
}

run_result run_program(const std::string& program, const run_options& options) {
  temp_folder dir("run");
  std::string out_path =
      options.stdout_path.empty() ? (dir.path() / "out").string() : options.stdout_path;
  std::string err_path = (dir.path() / "err").string();

  // ZORVEL_TEST_WRAPPER (words split at spaces) runs each program under
  // another, such as valgrind.
  std::vector<std::string> arg_storage;
  if (const char* wrapper = std::getenv("ZORVEL_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) {
      arg_storage.push_back(word);
    }
  }
  // A wrapper cannot run a program that filters its own system calls
  // (valgrind's calls would be filtered too): under one, the replay
  // program is its build without the sandbox.
  bool under_wrapper = !arg_storage.empty();
  arg_storage.push_back(under_wrapper && program == ZORVEL_REPLAY_PROGRAM
                            ? ZORVEL_UNCONFINED_REPLAY_PROGRAM
                            : program);
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  // These pointers reach into the strings of arg_storage, so they are taken only after its last
  // element is in: growth could move the strings. A wrapper of "/usr/bin/valgrind -q" gives that
  // path, -q, the program, then its arguments.
  std::vector<char*> argv;
  for (std::string& a : arg_storage) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : options.env) {
    env_storage.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The child performs the actions in the order they were added, so with a working_dir a relative
  // stdout_path is opened from that folder.
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  // close_stdout wins over stdout_fd, and stdout_fd over stdout_path; with any of them set, `out`
  // stays empty.
  bool captured = options.stdout_path.empty() && options.stdout_fd < 0 && !options.close_stdout;
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t child = 0;
  // An ignored signal stays ignored across exec.
  struct sigaction previous {};
  // The child inherits the setting from this process, so it is changed only around the spawn and
  // then put back.
  if (options.ignore_sigpipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
  }
  int spawned =
      posix_spawn(&child, arg_storage[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  if (options.ignore_sigpipe) {
    sigaction(SIGPIPE, &previous, nullptr);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
  }
  run_result result;
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (captured) {
    result.out = read_file(out_path);
  }
  if (options.stderr_fd < 0) {
    result.err = read_file(err_path);
  }
  return result;
}

run_result run_replay(const std::vector<std::uint8_t>& bytes, std::vector<std::string> args,
                      environment extra) {
  temp_file buffer(bytes);
  environment env = std::move(extra);
  // A caller that names the variable itself keeps its value, and `bytes` then go unused by way of
  // the environment. The temporary file lives until run_program has returned.
  bool buffer_named = std::any_of(env.begin(), env.end(),
                                  [](const auto& v) { return v.first == "ZORVEL_REPLAY_BUFFER"; });
  if (!buffer_named) {
    env.emplace_back("ZORVEL_REPLAY_BUFFER", buffer.path());
  }
  return run_program(ZORVEL_REPLAY_PROGRAM, run_options{std::move(args), env});
}

std::string expected(const std::string& name) {
  return read_file(std::string(ZORVEL_EXPECTED_DIR) + "/" + name);
}

std::string without_build_date(const std::string& err) {
  // The day may start with a blank or a digit, so " 5" and "15" both match. Text without a date of
  // this form comes back unchanged, so a comparison with the expected banner then fails.
  static const std::regex build_date(
      "^(ZORVEL2 \\(v 2\\.00 of )[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\\)");
  return std::regex_replace(err, build_date, "$1DATE)", std::regex_constants::format_first_only);
}

raw_terminal open_raw_terminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
  // becoming the test's controlling one. Both descriptors stay open and are the caller's to close.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  return {slave, master};
}

}  // namespace test_support

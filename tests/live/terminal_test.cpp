// On a terminal whose locale is UTF-8 the box lines of the program's own
// texts are shown as box-drawing characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "program_runner.h"

using namespace snapshot_test;

namespace {

const char tmux[] = "/usr/bin/tmux";

run_result tmux_command(const std::string& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-L", server});
  return run_program(tmux,
                     run_options{std::move(args), {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}}});
}

TEST(terminal, utf8_terminal_shows_box_drawing_characters) {
  if (access(tmux, X_OK) != 0) {
    GTEST_SKIP() << "tmux is not installed";
  }
  std::string server = "zorvel-test-" + std::to_string(getpid());
  std::string command = "env ZORVEL_REPLAY_BUFFER=" ZORVEL_EXAMPLES_DIR
                        "/desktop.snap LANG=C.UTF-8 LC_ALL=C.UTF-8 " ZORVEL_REPLAY_PROGRAM
                        " -t 2>/dev/null; sleep 60";
  ASSERT_EQ(tmux_command(server, {"new-session", "-d", "-x", "120", "-y", "40", command}).status,
            0);
  std::string screen;
  for (int tries = 0; tries < 200 && screen.find("PMSPOOL.EXE (PID=000c)") == std::string::npos;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    screen = tmux_command(server, {"capture-pane", "-p"}).out;
  }
  tmux_command(server, {"kill-server"});
  EXPECT_NE(screen.find(std::string(51, ' ') + "┌────── Threads ──────┐\n"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\n ├─── CMD.EXE (PID=0005)\n │    └─── ZORVEL.EXE (PID=000a)\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\n │         └─── helper.exe (PID=0008)\n"), std::string::npos);
  EXPECT_NE(screen.find("\n └─── PMSPOOL.EXE (PID=000c)"), std::string::npos);
}

}  // namespace

// On a terminal: the replay of an OS/2 buffer shows the box lines of the
// program's own texts as box-drawing characters where the locale is UTF-8;
// the live program writes LF and the locale's line characters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "program_runner.h"
#include "snapshot_builder.h"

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

namespace {

// Runs a program with standard output on a raw pseudo-terminal and
// returns every byte it wrote there.
std::string program_on_terminal(const char* program, environment env) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);  // the bytes as written, without the terminal's own CR
  tcsetattr(slave, TCSANOW, &raw);
  run_options options{{"-t"}, std::move(env)};
  options.stdout_fd = slave;
  run_result r = run_program(program, options);
  EXPECT_EQ(r.status, 0);
  close(slave);
  std::string bytes;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(master, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  close(master);
  return bytes;
}

// The replay program on an OS/2 buffer, on a terminal.
std::string output_on_terminal(const std::vector<std::uint8_t>& snapshot, const char* locale) {
  temp_file buffer(snapshot);
  return program_on_terminal(
      ZORVEL_REPLAY_PROGRAM,
      {{"ZORVEL_REPLAY_BUFFER", buffer.path()}, {"LANG", locale}, {"LC_ALL", locale}});
}

// The live program on a /proc of one process named \xC4name (a code page
// 437 line byte, which is no UTF-8), on a terminal.
std::string live_on_terminal(const char* locale) {
  char pattern[] = "/tmp/zorvel-tty-proc-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  std::string dir = root + "/5";
  EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string line = "5 (\xC4name) S 1 5 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1\n";
  write_file(dir + "/stat", std::vector<std::uint8_t>(line.begin(), line.end()));
  EXPECT_EQ(symlink("5", (root + "/self").c_str()), 0);
  std::string bytes =
      program_on_terminal(ZORVEL_FAKE_PROC_PROGRAM,
                          {{"ZORVEL_TEST_PROC_ROOT", root}, {"LANG", locale}, {"LC_ALL", locale}});
  std::filesystem::remove_all(root);
  return bytes;
}

TEST(terminal, only_the_programs_own_box_bytes_are_translated) {
  // A module name holding the code page 437 byte of a horizontal line: in
  // UTF-8 it is that character, elsewhere a byte above ASCII, shown as '?'.
  std::vector<std::uint8_t> snapshot =
      snapshot_test::snapshot{{{5, 1, 1}}, {{1, "C:\\\xC4name"}}}.build().bytes;
  std::string utf8 = output_on_terminal(snapshot, "C.UTF-8");
  EXPECT_EQ(utf8.substr(0, 51 + 3 * 14 + 9 + 2),
            std::string(51, ' ') + "┌────── Threads ──────┐\r\n");
  EXPECT_NE(utf8.find("\r\n0005  0001  0000  ─name   "), std::string::npos) << utf8;
  EXPECT_NE(utf8.find("\r\nPID 0001\r\n └─── ─name (PID=0005)\r\n"), std::string::npos);

  std::string plain = output_on_terminal(snapshot, "C");
  EXPECT_EQ(plain.substr(0, 51 + 23 + 2),
            std::string(51, ' ') +
                "\xDA\xC4\xC4\xC4\xC4\xC4\xC4 Threads \xC4\xC4\xC4\xC4\xC4\xC4\xBF\r\n");
  EXPECT_NE(plain.find("\r\n0005  0001  0000  ?name   "), std::string::npos) << plain;
  EXPECT_NE(plain.find("\r\nPID 0001\r\n \xC0\xC4\xC4\xC4 ?name (PID=0005)\r\n"),
            std::string::npos);
}

TEST(terminal, the_live_program_writes_lf_and_the_locales_line_characters) {
  std::string utf8 = live_on_terminal("C.UTF-8");
  EXPECT_EQ(utf8.find('\r'), std::string::npos);
  EXPECT_EQ(utf8.substr(0, 51 + 3 * 14 + 9 + 1),
            std::string(51, ' ') + "┌────── Threads ──────┐\n");
  EXPECT_NE(utf8.find("\n0005  0001  0000  ?name   "), std::string::npos) << utf8;
  EXPECT_NE(utf8.find("\nPID 0001\n └─── ?name (PID=0005)\n"), std::string::npos) << utf8;

  std::string plain = live_on_terminal("C");
  EXPECT_EQ(plain.substr(0, 51 + 23 + 1), std::string(51, ' ') + "+------ Threads ------+\n");
  EXPECT_NE(plain.find("\nPID 0001\n `--- ?name (PID=0005)\n"), std::string::npos) << plain;
  for (char c : plain) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << plain;
  }
}

}  // namespace

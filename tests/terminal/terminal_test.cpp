// On a terminal: the replay of an OS/2 buffer shows the box lines of the
// program's own texts as box-drawing characters where the locale is UTF-8,
// and the names as code page 437 characters, never as controls; the live
// program writes LF and the locale's line characters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "program_runner.h"
#include "skips.h"
#include "snapshot_builder.h"

using namespace test_support;

namespace {

const char tmux[] = "/usr/bin/tmux";

// A tmux server on a socket in `folder`, which the test removes, so that
// no socket folder is left in /tmp.
run_result tmux_command(const temp_folder& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"-S", (folder.path() / "socket").string()});
  return run_program(tmux,
                     run_options{std::move(args), {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}}});
}

// Starts `command` in a 120x40 tmux pane of `server` and returns the
// pane's text once it shows `awaited`, or after a minute: a loaded machine
// may take seconds to start the server.
std::string pane_once_it_shows(const temp_folder& server, const std::string& command,
                               const std::string& awaited) {
  std::string screen;
  run_result started =
      tmux_command(server, {"new-session", "-d", "-x", "120", "-y", "40", command});
  EXPECT_EQ(started.status, 0) << started.err;
  if (started.status != 0) {
    return screen;
  }
  for (int tries = 0; tries < 2400 && screen.find(awaited) == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    screen = tmux_command(server, {"capture-pane", "-p"}).out;
  }
  return screen;
}

TEST(terminal, utf8_terminal_shows_box_drawing_characters) {
  if (access(tmux, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("tmux is not installed");
  }
  temp_folder server("tmux");
  std::string command = "env ZORVEL_REPLAY_BUFFER=" ZORVEL_EXAMPLES_DIR
                        "/desktop.snap LANG=C.UTF-8 LC_ALL=C.UTF-8 " ZORVEL_REPLAY_PROGRAM
                        " -t 2>/dev/null; sleep 60";
  std::string screen = pane_once_it_shows(server, command, "PMSPOOL.EXE (PID=000c)");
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

// Every byte waiting on the terminal's master side, once the program has
// ended and its side is closed; the master is closed after.
std::string drain_terminal(int master) {
  std::string bytes;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(master, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  close(master);
  return bytes;
}

// Runs a program with standard output on a raw pseudo-terminal and
// returns every byte it wrote there.
std::string program_on_terminal(const char* program, environment env,
                                std::vector<std::string> args = {"-t"}) {
  auto [slave, master] = open_raw_terminal();
  run_options options{std::move(args), std::move(env)};
  options.stdout_fd = slave;
  run_result r = run_program(program, options);
  EXPECT_EQ(r.status, 0);
  close(slave);
  return drain_terminal(master);
}

// The replay program on an OS/2 buffer, on a terminal.
std::string output_on_terminal(const std::vector<std::uint8_t>& snapshot, const char* locale,
                               std::vector<std::string> args = {"-t"}) {
  temp_file buffer(snapshot);
  return program_on_terminal(
      ZORVEL_REPLAY_PROGRAM,
      {{"ZORVEL_REPLAY_BUFFER", buffer.path()}, {"LANG", locale}, {"LC_ALL", locale}},
      std::move(args));
}

// The live program on a /proc of one process named \xC4name (a code page
// 437 line byte, which is no UTF-8), on a terminal.
std::string live_on_terminal(const char* locale) {
  temp_folder folder("tty-proc");
  std::string root = folder.path().string();
  std::string dir = root + "/5";
  EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string line = "5 (\xC4name) S 1 5 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1\n";
  write_file(dir + "/stat", std::vector<std::uint8_t>(line.begin(), line.end()));
  EXPECT_EQ(symlink("5", (root + "/self").c_str()), 0);
  std::string bytes =
      program_on_terminal(ZORVEL_FAKE_PROC_PROGRAM,
                          {{"ZORVEL_TEST_PROC_ROOT", root}, {"LANG", locale}, {"LC_ALL", locale}});
  return bytes;
}

TEST(terminal, only_the_programs_own_box_bytes_are_translated) {
  // A module name holding the code page 437 byte of a horizontal line: in
  // UTF-8 it is that character, elsewhere a byte above ASCII, shown as '?'.
  std::vector<std::uint8_t> snapshot =
      test_support::snapshot{{{5, 1, 1}}, {{1, "C:\\\xC4name"}}}.build().bytes;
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

// Names that would drive a terminal: escape sequences (a clipboard write,
// a screen clear), a bare 0x9B (CSI), an LF before a fake message, DEL,
// and code page 437 letters, one name longer than its column.
const test_support::snapshot hostile_names{
    {{2, 1, 1}, {3, 1, 2}, {4, 1, 3}, {5, 1, 4}, {6, 1, 5}, {7, 6, 6}, {8, 1, 7}},
    {{1,
      "C:\\APPS\\\x1b]52;c;SGk=\x07"
      "clip.exe"},
     {2, "C:\\APPS\\\x1b[2Jclear.exe"},
     {3,
      "C:\\APPS\\csi\x9b"
      "2J.exe"},
     {4, "C:\\APPS\\line\nError: Unknown parent for PID AAAA"},
     {5,
      "C:\\FRAN\x80"
      "AIS\\caf\x82.exe"},
     {6, "C:\\APPS\\" + std::string(30, '\x84')},
     {7, "C:\\APPS\\del\x7f\xff\xe1.exe"}}};

// On a terminal each name shows as code page 437 characters, as far as
// the locale has them; to a pipe the bytes pass as they are. Byte for byte.
TEST(terminal, os2_names_show_as_code_page_437_characters_and_never_as_controls) {
  std::vector<std::uint8_t> snapshot = hostile_names.build().bytes;
  for (const auto& [locale, file] : {std::pair{"C.UTF-8", "hostile-names-pt.tty-utf8.out"},
                                     std::pair{"C", "hostile-names-pt.tty-c.out"}}) {
    EXPECT_EQ(output_on_terminal(snapshot, locale, {"-p", "-t"}), expected(file)) << locale;
  }
  run_result piped = run_replay(snapshot, {"-p", "-t"}, {{"LC_ALL", "C.UTF-8"}});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, expected("hostile-names-pt.out"));
}

// Every byte the replay of an OS/2 buffer writes to standard error, with
// standard error on a raw pseudo-terminal and standard output captured.
std::string errors_on_terminal(const std::string& argument, const char* locale) {
  auto [slave, master] = open_raw_terminal();
  run_options options{{ZORVEL_EXAMPLES_DIR "/desktop.snap", argument},
                      {{"LANG", locale}, {"LC_ALL", locale}}};
  options.stderr_fd = slave;
  run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);
  EXPECT_EQ(r.status, 0);
  close(slave);
  return drain_terminal(master);
}

// Whether `text` holds a byte that a terminal takes as a control: any
// below 0x20 but CR LF's, DEL, or a bare 0x9B (CSI).
bool holds_a_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    bool line_end = (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
                    (byte == '\n' && i > 0 && text[i - 1] == '\r');
    if ((byte < 0x20 && !line_end) || byte == 0x7F || byte == 0x9B) {
      return true;
    }
  }
  return false;
}

// Arguments that would drive a terminal, under OS/2's rules each one an
// invalid argument: a title-setting sequence, a screen clear behind a bare
// 0x9B (CSI), an LF before a fake message, DEL, and code page 437 letters.
struct hostile_argument {
  std::string argument;
  std::string on_utf8_terminal;  // as the message shows it
  std::string on_c_terminal;
};

const hostile_argument hostile_arguments[] = {
    {"-\x1b]2;PWNED\x07", "-?]2;PWNED?", "-?]2;PWNED?"},
    {"/x\x9b"
     "2J",
     "/x\u00A22J", "/x?2J"},
    {"-x\nError: Unknown parent for PID AAAA", "-x?Error: Unknown parent for PID AAAA",
     "-x?Error: Unknown parent for PID AAAA"},
    {"caf\x82\x7f\xe1", "caf\u00E9?\u00DF", "caf???"},
};

// On a terminal an invalid argument shows as a name does, in code page
// 437's characters as far as the locale has them and never as a control;
// to a pipe its bytes pass as OS/2 wrote them, its LF as CR LF.
TEST(terminal, os2_invalid_arguments_show_as_names_do_and_never_as_controls) {
  for (const hostile_argument& c : hostile_arguments) {
    for (const auto& [locale, shown] :
         {std::pair{"C.UTF-8", c.on_utf8_terminal}, std::pair{"C", c.on_c_terminal}}) {
      std::string err = errors_on_terminal(c.argument, locale);
      EXPECT_NE(err.find("\r\nInvalid argument \"" + shown + "\"!\r\n\r\n"), std::string::npos)
          << locale << ": " << err;
      EXPECT_FALSE(holds_a_control(err)) << locale << ": " << err;
    }
    std::string raw = c.argument;
    for (std::size_t at = raw.find('\n'); at != std::string::npos; at = raw.find('\n', at + 2)) {
      raw.replace(at, 1, "\r\n");
    }
    run_result piped = run_program(
        ZORVEL_REPLAY_PROGRAM,
        run_options{{ZORVEL_EXAMPLES_DIR "/desktop.snap", c.argument}, {{"LC_ALL", "C.UTF-8"}}});
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.err.find("\r\nInvalid argument \"" + raw + "\"!\r\n\r\n"), std::string::npos)
        << piped.err;
  }
}

// A terminal that obeys escape sequences keeps its title: the sequence in
// the argument never reaches it, in either locale.
TEST(terminal, an_escape_in_an_os2_argument_sets_no_terminal_title) {
  ASSERT_EQ(access(tmux, X_OK), 0) << "tmux runs this test";
  for (const char* locale : {"C.UTF-8", "C"}) {
    temp_folder server("tmux");
    std::string command =
        std::string("env LANG=") + locale + " LC_ALL=" + locale +
        " " ZORVEL_REPLAY_PROGRAM " " ZORVEL_EXAMPLES_DIR
        "/desktop.snap \"$(printf '%s\\033]2;PWNED\\007' -)\" >/dev/null; sleep 60";
    std::string screen = pane_once_it_shows(server, command, "Invalid argument");
    std::string title = tmux_command(server, {"display-message", "-p", "#{pane_title}"}).out;
    tmux_command(server, {"kill-server"});
    EXPECT_NE(screen.find("\nInvalid argument \"-?]2;PWNED?\"!\n"), std::string::npos)
        << locale << ": " << screen;
    EXPECT_EQ(title.find("PWNED"), std::string::npos) << locale << ": " << title;
  }
}

// `bytes` in UTF-8, as glibc's own conversion from code page 437 has them;
// empty when glibc has no such conversion.
std::string from_code_page_437(std::string bytes) {
  iconv_t convert = iconv_open("UTF-8", "IBM437");
  if (convert == reinterpret_cast<iconv_t>(-1)) {
    return "";
  }
  std::string utf8(bytes.size() * 4, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  char* out = utf8.data();
  std::size_t out_left = utf8.size();
  std::size_t converted = iconv(convert, &in, &in_left, &out, &out_left);
  iconv_close(convert);
  EXPECT_NE(converted, static_cast<std::size_t>(-1));
  utf8.resize(utf8.size() - out_left);
  return utf8;
}

TEST(terminal, each_byte_above_ascii_is_its_code_page_437_character) {
  std::string high;
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    high += static_cast<char>(byte);
  }
  std::string utf8 = from_code_page_437(high);
  if (utf8.empty()) {
    ZORVEL_SKIP_WITHOUT("glibc has no IBM437 conversion here");
  }
  std::vector<std::uint8_t> snapshot =
      test_support::snapshot{{{5, 1, 1}}, {{1, "C:\\" + high}}}.build().bytes;
  std::string shown = output_on_terminal(snapshot, "C.UTF-8", {"-p"});
  EXPECT_NE(shown.find("\r\n" + std::string(18, ' ') + "C:\\" + utf8 + "\r\n"), std::string::npos)
      << shown;
  // The name column: 25 bytes, 25 characters.
  EXPECT_NE(
      shown.find("\r\n0005  0001  0000  " + from_code_page_437(high.substr(0, 25)) + "    0  "),
      std::string::npos)
      << shown;
}

TEST(terminal, the_live_program_writes_lf_and_the_locales_line_characters) {
  std::string utf8 = live_on_terminal("C.UTF-8");
  EXPECT_EQ(utf8.find('\r'), std::string::npos);
  EXPECT_EQ(utf8.substr(0, 51 + 3 * 14 + 9 + 1),
            std::string(51, ' ') + "┌────── Threads ──────┐\n");
  EXPECT_NE(utf8.find("\n   5     1     0  ?name   "), std::string::npos) << utf8;
  EXPECT_NE(utf8.find("\nPID 1\n └─── ?name (PID=5)\n"), std::string::npos) << utf8;

  std::string plain = live_on_terminal("C");
  EXPECT_EQ(plain.substr(0, 51 + 23 + 1), std::string(51, ' ') + "+------ Threads ------+\n");
  EXPECT_NE(plain.find("\nPID 1\n `--- ?name (PID=5)\n"), std::string::npos) << plain;
  for (char c : plain) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << plain;
  }
}

}  // namespace

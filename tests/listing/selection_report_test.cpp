// The listing and the tree of a selection, and -a's lines, byte for byte
// in the C and the UTF-8 locale, hostile command lines included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_runner.h"

using namespace test_support;

namespace {

// One line of the table that probe() hands to its program. The tests fill the members by position,
// so a new one belongs at the end, with a default.
struct probed_process {
  int pid;
  int ppid;
  int euid;
  std::string name;
  std::string arguments;  // raw, NULs included
  bool cut = false;
  bool kernel = false;
};

// Two digits for each byte, so "sh" becomes 7368. A blank, a line end or a NUL in a name then
// cannot break the line it stands in. Empty bytes become "-", so that the field does not vanish
// between the blanks.
std::string hex(const std::string& bytes) {
  if (bytes.empty()) {
    return "-";
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // A plain char may be signed; 0xff would then be negative, and its shift would give an index
    // before the start of the digits.
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes a line per process with pid, parent, user, kernel flag, cut flag, name and arguments, and
// runs the program with that table as its standard input. The zombie of `login` is sent as "15 11
// 1000 0 0 7a6f6d626965 -".
run_result probe(const std::vector<probed_process>& processes,
                 const std::vector<std::string>& words, const char* locale) {
  std::string input;
  for (const probed_process& p : processes) {
    input += std::to_string(p.pid) + " " + std::to_string(p.ppid) + " " + std::to_string(p.euid) +
             " " + (p.kernel ? "1" : "0") + " " + (p.cut ? "1" : "0") + " " + hex(p.name) + " " +
             hex(p.arguments) + "\n";
  }
  // The file has to exist until the program has been run, so it is a local of this function and
  // not a temporary inside the call to open().
  temp_file table(std::vector<std::uint8_t>(input.begin(), input.end()));
  int in = open(table.path().c_str(), O_RDONLY | O_CLOEXEC);
  run_result r = run_program(
      ZORVEL_REPORT_PROBE,
      run_options{
          .args = words, .env = {{"LC_ALL", locale}, {"PATH", "/usr/bin:/bin"}}, .stdin_fd = in});
  // The caller of run_program() still owns the descriptor, and each test may open several, so it
  // is closed once the result is there.
  close(in);
  return r;
}

// Each blank becomes a NUL, and one more ends the last argument: "sleep 5" turns into sleep, NUL,
// 5, NUL. An argument that is to hold a blank itself cannot be written through this.
std::string nuls(const std::string& spaced) {
  std::string raw = spaced;
  for (char& c : raw) {
    c = c == ' ' ? '\0' : c;
  }
  return raw + '\0';
}

// The users change along the branch: sshd belongs to 0, bash below it to 1000, and sudo below bash
// to 0 again. The kernel thread and the zombie have no arguments, the two cases in which -a has to
// show something else.
const std::vector<probed_process> login = {
    {1, 0, 0, "init", nuls("/sbin/init splash")}, {2, 0, 0, "[kthreadd]", "", false, true},
    {10, 1, 0, "sshd", nuls("sshd: alice")},      {11, 10, 1000, "bash", nuls("-bash")},
    {12, 11, 1000, "sleep", nuls("sleep 5")},     {13, 11, 0, "sudo", nuls("sudo vi /etc/motd")},
    {14, 13, 0, "vi", nuls("vi /etc/motd")},      {15, 11, 1000, "zombie", ""},
};

const char header[] =
    "                                                   +------ Threads ------+\n"
    " PID  PPID  Mod#  Process Name               Chld  Run   Ready Block Other\n"
    "----  ----  ----  -------------------------  ----  ----- ----- ----- -----\n";

// 13 lies below 11, so naming both gives one tree headed by 11, with 13 in its place inside it and
// no tree of its own. The order of the words does not matter to that, nor does the rows' order
// follow it.
TEST(selection_report, of_a_pid_shows_its_subtree_in_the_listing_and_one_tree) {
  run_result r = probe(login, {"-t", "13", "11"}, "C");
  EXPECT_EQ(r.out, std::string(header) +
                       "  11    10    11  bash                         3                  1\n"
                       "  12    11    12  sleep                        0                  1\n"
                       "  13    11    13  sudo                         1                  1\n"
                       "  14    13    14  vi                           0                  1\n"
                       "  15    11    15  zombie                       0                  1\n"
                       "\n\nPID 11\n"
                       " +--- sleep (PID=12)\n"
                       " +--- sudo (PID=13)\n"
                       " |    `--- vi (PID=14)\n"
                       " `--- zombie (PID=15)\n");
  EXPECT_EQ(r.status, 0);
}

// 13 belongs to user 0, but its parent 11 does not and is not selected, so 13 heads a second tree.
// The UTF-8 locale draws with line characters where C has ASCII ones.
TEST(selection_report, of_a_user_heads_a_tree_for_each_process_below_another_user) {
  run_result r = probe(login, {"-t", "-u0", "-k"}, "C.UTF-8");
  // Compares from the first tree's heading to the end. If there were no heading, find() would
  // return npos and substr() would throw, which fails the test as well.
  EXPECT_EQ(r.out.substr(r.out.find("\n\nPID")),
            "\n\nPID 1\n"
            " └─── sshd (PID=10)\n"
            "\n\nPID 13\n"
            " └─── vi (PID=14)\n");
}

// The ancestors of 14 are 13, 11, 10 and 1. Other children of those, such as 12 and 15 below 11,
// stay out, so each line is a last child.
TEST(selection_report, with_ancestors_draws_one_tree_from_process_1) {
  run_result r = probe(login, {"-t", "-s", "14"}, "C");
  EXPECT_EQ(r.out.substr(r.out.find("\n\nPID")),
            "\n\nPID 1\n"
            " `--- sshd (PID=10)\n"
            "      `--- bash (PID=11)\n"
            "           `--- sudo (PID=13)\n"
            "                `--- vi (PID=14)\n");
}

// The listing gives the whole command line, the tree just what follows argv[0], as the name is
// already there: "sleep 5" becomes "sleep (PID=12) 5". The zombie has no arguments: its name
// stands in brackets in the listing, and its line in the tree gets nothing added.
TEST(selection_report, with_a_shows_the_command_lines_under_the_paths_and_after_the_pids) {
  run_result r = probe(login, {"-a", "-p", "-t", "11"}, "C");
  EXPECT_EQ(r.out, std::string(header) +
                       "  11    10    11  bash                         3                  1\n"
                       "                  /bin/bash\n"
                       "                  -bash\n"
                       "  12    11    12  sleep                        0                  1\n"
                       "                  /bin/sleep\n"
                       "                  sleep 5\n"
                       "  13    11    13  sudo                         1                  1\n"
                       "                  /bin/sudo\n"
                       "                  sudo vi /etc/motd\n"
                       "  14    13    14  vi                           0                  1\n"
                       "                  /bin/vi\n"
                       "                  vi /etc/motd\n"
                       "  15    11    15  zombie                       0                  1\n"
                       "                  /bin/zombie\n"
                       "                  [zombie]\n"
                       "\n\nPID 11\n"
                       " +--- sleep (PID=12) 5\n"
                       " +--- sudo (PID=13) vi /etc/motd\n"
                       " |    `--- vi (PID=14) /etc/motd\n"
                       " `--- zombie (PID=15)\n");
}

TEST(selection_report, with_a_keeps_a_kernel_thread_s_brackets) {
  run_result r = probe(login, {"-a", "2"}, "C");
  // The name already has its brackets, and the line ends on both sides of the search rule out a
  // second pair around them.
  EXPECT_NE(r.out.find("\n                  [kthreadd]\n"), std::string::npos) << r.out;
}

// Hostile command lines: nothing of them reaches the terminal raw, and
// the tree's line and the listing's -a line each stay one line.
struct hostile_case {
  // `shown` is what the listing prints for `arguments` under `locale`, each character that may not
  // pass replaced by a question mark.
  const char* title;
  std::string arguments;
  const char* locale;
  std::string shown;  // the -a line, from argv[0] on
};

// Prints the title alone, so a failure does not itself send the hostile bytes to the terminal.
void PrintTo(const hostile_case& c, std::ostream* os) {
  *os << c.title;
}

class hostile_command_line : public ::testing::TestWithParam<hostile_case> {};

// Two runs, because the process that heads a tree shows no arguments there: the first checks the
// line in the listing, the second gives 7 a child with the same arguments to check a line of the
// tree.
TEST_P(hostile_command_line, reaches_the_terminal_safe) {
  const hostile_case& c = GetParam();
  run_result r =
      probe({{1, 0, 0, "init", ""}, {7, 1, 0, "x", c.arguments}}, {"-a", "-t", "7"}, c.locale);
  // Starts behind the row of process 7 and runs to the end of the output, so an additional line
  // anywhere after the row fails the case.
  EXPECT_EQ(r.out.substr(r.out.find('\n', r.out.find("   7 ")) + 1),
            "                  " + c.shown + "\n\n\nPID 7\n");
  std::string listing =
      probe({{1, 0, 0, "init", ""}, {7, 1, 0, "x", c.arguments}, {8, 7, 0, "y", c.arguments}},
            {"-a", "-t", "7"}, c.locale)
          .out;
  // Drops argv[0], which the tree leaves out: "sh a?b" leaves " a?b". This holds because no case
  // has a blank inside argv[0]. Without a blank nothing is left.
  std::string after =
      c.shown.substr(c.shown.find(' ') == std::string::npos ? c.shown.size() : c.shown.find(' '));
  EXPECT_NE(listing.find(std::string(" (PID=8)") + after + "\n"), std::string::npos) << listing;
}

// 10,000 times eight letters and a NUL, 90,000 bytes in all.
std::string many_arguments() {
  std::string raw;
  for (int i = 0; i < 10000; ++i) {
    raw += std::string("argument") + '\0';
  }
  return raw;
}

// The same arguments joined by single blanks, with none before the first or after the last: 89,999
// characters on one line, none cut off.
std::string many_shown() {
  std::string shown;
  for (int i = 0; i < 10000; ++i) {
    shown += i == 0 ? "argument" : " argument";
  }
  return shown;
}

// The printf argument is appended after nuls() because it holds a blank. C2 9B is one control
// character in UTF-8 and gives one question mark, but two bytes, and two marks, in the C locale.
// C3 and A9 would form a letter together; here a NUL parts them, so each is invalid in its own
// argument. The UTF-8 letter in the case before the last has to come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    cases, hostile_command_line,
    ::testing::Values(
        hostile_case{"a_title_escape", nuls("sh -c") + "printf '\x1b]2;PWNED\x07'" + '\0', "C",
                     "sh -c printf '?]2;PWNED?'"},
        hostile_case{"a_line_of_its_own", nuls("sh a\nzorvel:\rdone"), "C", "sh a?zorvel:?done"},
        hostile_case{"a_tab_and_del", nuls("sh t\tb\x7f"), "C.UTF-8", "sh t?b?"},
        hostile_case{"a_c1_csi_in_utf8",
                     nuls("sh \xc2\x9b"
                          "31m"),
                     "C.UTF-8", "sh ?31m"},
        hostile_case{"a_c1_csi_in_the_c_locale",
                     nuls("sh \xc2\x9b"
                          "31m"),
                     "C", "sh ??31m"},
        hostile_case{"invalid_utf8", nuls("sh \xff\xc3"), "C.UTF-8", "sh ??"},
        hostile_case{"a_character_split_by_a_nul",
                     std::string("sh\0\xc3", 4) + '\0' + "\xa9" + '\0', "C.UTF-8", "sh ? ?"},
        hostile_case{"a_right_to_left_override",
                     nuls("sh rlo\xe2\x80\xae"
                          "gpj.exe"),
                     "C.UTF-8", "sh rlo?gpj.exe"},
        hostile_case{"utf8_letters_stay", nuls("sh caf\xc3\xa9"), "C.UTF-8", "sh caf\xc3\xa9"},
        hostile_case{"100_kb_of_arguments", many_arguments(), "C", many_shown()}));

TEST(selection_report, with_a_marks_a_cut_command_line) {
  // Nine bytes: sh and -c, each with its NUL, and "ech" without one, as a cut in the middle of an
  // argument leaves it.
  probed_process cut{7, 1, 0, "x", std::string("sh\0-c\0ech", 9), true};
  // 8 carries the same cut arguments, so that one run shows the mark in the listing, for 7, and in
  // a line of the tree, for 8. The dots follow the last letter with no blank between.
  run_result r = probe({{1, 0, 0, "init", ""}, cut, {8, 7, 0, "y", cut.arguments, true}},
                       {"-a", "-t", "7"}, "C");
  EXPECT_NE(r.out.find("\n                  sh -c ech...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (PID=8) -c ech...\n"), std::string::npos) << r.out;
}

}  // namespace

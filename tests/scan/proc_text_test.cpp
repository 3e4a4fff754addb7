// The parser of /proc's texts against tables of lines and names, with no
// /proc: the stat line, a thread's state, a pid's folder name, and the
// names a process is listed by. Every text is copied into memory of its
// exact size, so that a read past its end is seen by AddressSanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "layers/linux/proc_text.h"

namespace {

// A NUL-terminated copy of `text` in an allocation of exactly its size.
std::unique_ptr<char[]> exact_copy(std::string_view text) {
  // One byte more than the text, for the NUL: "5 (x) " is six bytes and gets seven. The text may
  // be a slice of a longer literal with no NUL of its own behind it, so the terminator is written
  // here and not copied.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Fields 1 to 22 of an interactive shell's stat line, as the kernel
// writes them: pid (command) state ppid pgrp session tty_nr tpgid flags,
// ten counters, priority, nice, num_threads, itrealvalue, starttime.
constexpr std::string_view shell_line =
    "4321 (bash) S 4300 4321 4310 34816 4400 4194560 2131 9918 0 3 4 2 12 7 20 0 1 0 123456\n";

// The values a stat line should yield. Fields without a member here, such as pgrp, are still
// checked through their neighbours: in shell_line pgrp 4321 stands just before session 4310, so a
// parser that is one field off gives a wrong session.
struct parsed {
  std::string_view command;
  char state;
  unsigned long ppid, session, flags, threads, start_time;
};

// `what` goes into the trace, so that a failure inside the loop names its row.
struct stat_case {
  const char* what;
  std::string_view line;
  parsed fields;
};

// The command runs from the first '(' to the last ')', so that nothing it holds can pass for
// fields. In "77 (x) Z 9 9 9 9 9 9) S 2 77 5 ..." a stop at the first ')' would give state Z and
// ppid 9, while the row expects S, 2 and session 5. Other rows put numbers at the edge of their
// range, or end the text right at starttime with and without a line end.
TEST(proc_text_stat_line, yields_its_fields_whatever_the_command_holds) {
  const std::vector<stat_case> cases = {
      {"a shell", shell_line, {"bash", 'S', 4300, 4310, 4194560, 1, 123456}},
      {"a ')' in the command",
       "77 (a)b) R 1 77 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 3 0 5",
       {"a)b", 'R', 1, 70, 0, 3, 5}},
      {"') ' and fields after it in the command",
       "77 (x) Z 9 9 9 9 9 9) S 2 77 5 0 -1 64 0 0 0 0 0 0 0 0 20 0 1 0 5",
       {"x) Z 9 9 9 9 9 9", 'S', 2, 5, 64, 1, 5}},
      {"a '(' in the command",
       "5 (a(b) D 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
       {"a(b", 'D', 1, 5, 0, 1, 5}},
      {"an empty command",
       "5 () S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
       {"", 'S', 1, 5, 0, 1, 5}},
      {"spaces and a line end in the command",
       "5 ( \n ) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
       {" \n ", 'S', 1, 5, 0, 1, 5}},
      {"a negative tty and tpgid",
       "6 (getty) S 1 6 6 -1 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
       {"getty", 'S', 1, 6, 0, 1, 5}},
      {"a real-time thread's negative priority and nice",
       "9 (rt) R 2 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 -51 -20 1 0 5",
       {"rt", 'R', 2, 0, 2129984, 1, 5}},
      {"ppid and session at 32 bits",
       "9 (x) S 4294967295 1 4294967295 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
       {"x", 'S', 4294967295, 4294967295, 0, 1, 5}},
      {"flags, num_threads and starttime at 64 bits",
       "9 (x) S 1 1 1 0 -1 18446744073709551615 0 0 0 0 0 0 0 0 20 0 18446744073709551615 0 "
       "18446744073709551615",
       {"x", 'S', 1, 1, ULONG_MAX, ULONG_MAX, ULONG_MAX}},
      {"a process started at boot",
       "1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0 1 1",
       {"init", 'S', 0, 1, 0, 1, 0}},
      {"a negative itrealvalue",
       "9 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 -3 77 1",
       {"x", 'S', 1, 1, 0, 1, 77}},
      {"a line that ends at starttime",
       "9 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 7 0 42\n",
       {"x", 'S', 1, 1, 0, 7, 42}},
      {"a line that ends at starttime, no line end",
       "9 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 7 0 42",
       {"x", 'S', 1, 1, 0, 7, 42}},
  };
  for (const stat_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held in a variable until the row is checked, so that stat.command can still be read below
    // even if it points into this copy.
    auto line = exact_copy(c.line);
    process_stat stat{};
    // An assertion and not an expectation, since the fields of a refused line mean nothing. It
    // returns from the test, so the rows after a refused one are not tried.
    ASSERT_TRUE(parse_stat(line.get(), stat));
    EXPECT_EQ(stat.command, c.fields.command);
    EXPECT_EQ(stat.state, c.fields.state);
    EXPECT_EQ(stat.ppid, c.fields.ppid);
    EXPECT_EQ(stat.session, c.fields.session);
    EXPECT_EQ(stat.flags, c.fields.flags);
    EXPECT_EQ(stat.threads, c.fields.threads);
    EXPECT_EQ(stat.start_time, c.fields.start_time);
  }
}

// Most rows are a good line with one thing wrong, so that a wrongly accepted row points at the
// rule that is missing. The limits meet those of the table above: ppid 4294967295 passes there and
// 4294967296 fails here. Fields that are skipped must still be numbers: "5a" as pgrp and a lone
// '-' as tty_nr are refused, though neither value is handed on.
TEST(proc_text_stat_line, is_refused_when_damaged_or_hostile) {
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"an empty line", ""},
      {"no command", "5 S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"no closing ')'", "5 (x S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"')' before '('", "5 )x( S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"no space after ')'", "5 (x)S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"nothing after ') '", "5 (x) "},
      {"a state of two bytes", "5 (x) SS 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"two spaces between fields", "5 (x) S 1  5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"a letter in a skipped field", "5 (x) S 1 5a 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"a lone '-' in a skipped field", "5 (x) S 1 5 5 - -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"a negative ppid", "5 (x) S -1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"a '+' on ppid", "5 (x) S +1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"a negative session", "5 (x) S 1 5 -5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"ppid past 32 bits", "5 (x) S 4294967296 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"session past 32 bits", "5 (x) S 1 5 4294967296 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"flags past 64 bits", "5 (x) S 1 5 5 0 -1 18446744073709551616 0 0 0 0 0 0 0 0 20 0 1 0 5"},
      {"num_threads past 64 bits",
       "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 99999999999999999999999 0 5"},
      {"a letter in num_threads", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1x 0 5"},
      {"fields that end after flags", "5 (x) S 1 5 5 0 -1 0\n"},
      {"fields that end before num_threads", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0\n"},
      {"fields that end at num_threads", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n"},
      {"fields that end before starttime", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n"},
      {"a negative starttime", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -5\n"},
      {"a letter in starttime", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5x\n"},
      {"starttime past 64 bits",
       "5 (x) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    auto line = exact_copy(text);
    process_stat stat{};
    // The result alone is checked. What a refused line leaves in stat is not settled here, so a
    // caller should not read it.
    EXPECT_FALSE(parse_stat(line.get(), stat));
  }
}

// A stat line cut anywhere before starttime, as a file that ends early
// hands it over, is refused, and nothing past the cut is read.
TEST(proc_text_stat_line, cut_before_starttime_is_refused) {
  process_stat whole{};
  // The uncut line has to parse first, or the refusals below would say nothing about the cut. The
  // copy is a temporary that is gone after this statement, and whole is not read again.
  ASSERT_TRUE(parse_stat(exact_copy(shell_line).get(), whole));
  // The index of starttime's first digit: the search begins at the blank before the number, and
  // the 1 steps over that blank.
  std::size_t start_time_at = shell_line.find(" 123456") + 1;
  // The bound itself is included: there the text ends in the blank before starttime, with none of
  // its digits. One byte more would end in "1", which is a complete number, and since no line end
  // is required such a cut could not be told from a real start time.
  for (std::size_t length = 0; length <= start_time_at; ++length) {
    SCOPED_TRACE(std::string(shell_line.substr(0, length)));
    auto line = exact_copy(shell_line.substr(0, length));
    process_stat stat{};
    EXPECT_FALSE(parse_stat(line.get(), stat));
  }
}

// The fourth field is two numbers around a slash, and the second is wanted: "17/20480" gives
// 20480, not 17. The last row ends without a line end.
TEST(proc_text_loadavg, gives_the_count_of_tasks_after_the_slash) {
  const std::vector<std::pair<std::string_view, unsigned long>> lines = {
      {"0.00 0.01 0.05 1/180 1234\n", 180},
      {"12.50 3.00 0.75 17/20480 99\n", 20480},
      {"0.00 0.00 0.00 0/4194304 1", 4194304},
  };
  for (const auto& [text, tasks] : lines) {
    SCOPED_TRACE(std::string(text));
    // No row expects 0, so a parser that returned true without storing a count would fail the
    // comparison.
    unsigned long parsed = 0;
    ASSERT_TRUE(parse_loadavg_tasks(exact_copy(text).get(), parsed));
    EXPECT_EQ(parsed, tasks);
  }
}

// A fake /proc's loadavg may say anything; what does not parse gives no
// count, and nothing past the line's end is read.
TEST(proc_text_loadavg, is_refused_without_a_count_of_tasks) {
  // A number has to be whole to count: "1/18x0" must not pass as 18, nor "1/-180" as a huge
  // unsigned value. The part before the slash is not handed on, but must be there.
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"an empty line", ""},
      {"three fields", "0.00 0.01 0.05"},
      {"three fields and a space", "0.00 0.01 0.05 "},
      {"no slash", "0.00 0.01 0.05 180 1234\n"},
      {"no running count", "0.00 0.01 0.05 /180 1234\n"},
      {"no count after the slash", "0.00 0.01 0.05 1/ 1234\n"},
      {"a letter in the count", "0.00 0.01 0.05 1/18x0 1234\n"},
      {"a negative count", "0.00 0.01 0.05 1/-180 1234\n"},
      {"a count past 64 bits", "0.00 0.01 0.05 1/18446744073709551616 1\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    unsigned long tasks = 0;
    EXPECT_FALSE(parse_loadavg_tasks(exact_copy(text).get(), tasks));
  }
}

// The search goes to the last ')', because a command may hold one itself: "12 (a) S b) Z 1 12"
// gives Z, not the S inside the command. "12 (a) t" shows that the text may end right at the
// state.
TEST(proc_text_thread_state, is_the_byte_after_the_last_parenthesis) {
  const std::vector<std::pair<std::string_view, char>> read = {
      {"12 (worker) R 1 12", 'R'},
      {"12 (a) S b) Z 1 12", 'Z'},
      {"12 (a)) D 1", 'D'},
      {"12 (a) t", 't'},
  };
  for (const auto& [text, expected] : read) {
    SCOPED_TRACE(std::string(text));
    char state = 0;
    ASSERT_TRUE(parse_thread_state(exact_copy(text).get(), state));
    EXPECT_EQ(state, expected);
  }
  // Each text lacks part of what must follow the command: the ')', the blank or the state's byte.
  // In "12 (a)R 1" just the blank is missing.
  for (std::string_view text : {"", "12 (a", "12 (a)", "12 (a) ", "12 (a)R 1"}) {
    SCOPED_TRACE(std::string(text));
    char state = 0;
    EXPECT_FALSE(parse_thread_state(exact_copy(text).get(), state));
  }
}

TEST(proc_text_thread_state, is_tallied_as_running_waiting_or_other) {
  // Nothing is set here, so the sums below hold only if thread_tally starts its counts at zero by
  // itself.
  thread_tally counts;
  // Fourteen bytes, with a blank and a lower-case r among them. The expected counts 1, 3 and 10
  // add up to 14, so an unknown state has to be counted too and not dropped.
  for (char state : std::string_view("RSDIZTtXxKWP r")) {
    tally(counts, state);
  }
  EXPECT_EQ(counts.run_count, 1);
  EXPECT_EQ(counts.block_count, 3);
  EXPECT_EQ(counts.other_count, 10);
}

TEST(proc_text_ids, are_decimal_names_of_at_most_32_bits) {
  // Length is bounded as well as value. 4294967295 has ten digits, so "0000000007" with ten
  // characters is 7, while "00000000007" with eleven is refused below although its value would
  // fit.
  const std::vector<std::pair<std::string_view, std::uint32_t>> ids = {
      {"0", 0}, {"1", 1}, {"4294967295", 4294967295U}, {"0000000007", 7}};
  for (const auto& [name, expected] : ids) {
    SCOPED_TRACE(std::string(name));
    std::uint32_t id = 1234;
    ASSERT_TRUE(parse_id(exact_copy(name).get(), id));
    EXPECT_EQ(id, expected);
  }
  for (std::string_view name : {"", "4294967296", "00000000007", "99999999999999999999", "-1", "+1",
                                " 1", "1 ", "1a", ".", "self"}) {
    SCOPED_TRACE(std::string(name));
    // A mark that must survive: a refused name leaves the caller's id untouched, so the 1 that
    // begins "1a" may not be stored before the 'a' is seen.
    std::uint32_t id = 1234;
    EXPECT_FALSE(parse_id(exact_copy(name).get(), id));
    EXPECT_EQ(id, 1234U);
  }
}

TEST(proc_text_ids, are_written_back_with_a_suffix_in_the_room_given) {
  // The largest id is the tightest fit: ten digits, five bytes of "/stat" and the NUL make 16
  // bytes, which stat_path_size has to cover.
  for (std::uint32_t id : {0U, 7U, 10U, 4294967295U}) {
    char path[stat_path_size];
    write_id(id, "/stat", path);
    EXPECT_EQ(std::string(path), std::to_string(id) + "/stat");
    char from_name[stat_path_size];
    // The same path built from the folder's name instead of the number; the two ways must agree.
    stat_path_of(std::to_string(id).c_str(), from_name);
    EXPECT_EQ(std::string(from_name), std::to_string(id) + "/stat");
  }
}

struct naming_case {
  const char* what;
  std::string_view command;
  std::string_view exe_target;  // "" where the link cannot be read
  std::string_view path;
  std::string_view name;
};

// The base name replaces the command where the two are equal, or where the command is exactly the
// base name's first 15 bytes: "systemd-journal" becomes "systemd-journald". The 14 bytes
// "systemd-journa" are no such cut and stay as they are. One " (deleted)" at the target's end is
// taken off before comparing.
TEST(proc_text_names, are_the_files_base_name_only_where_the_command_came_from_it) {
  const std::vector<naming_case> cases = {
      {"a program", "bash", "/usr/bin/bash", "/usr/bin/bash", "bash"},
      {"a removed program", "gone-sleeper", "/tmp/gone-sleeper (deleted)",
       "/tmp/gone-sleeper (deleted)", "gone-sleeper"},
      {"the kernel's cut to 15 bytes", "systemd-journal", "/usr/lib/systemd/systemd-journald",
       "/usr/lib/systemd/systemd-journald", "systemd-journald"},
      {"a removed program cut to 15 bytes", "memfd:sealed-a9",
       "/memfd:sealed-a9aca18e76d8 (deleted)", "/memfd:sealed-a9aca18e76d8 (deleted)",
       "memfd:sealed-a9aca18e76d8"},
      {"a base name of exactly 15 bytes", "abcdefghijklmno", "/bin/abcdefghijklmno",
       "/bin/abcdefghijklmno", "abcdefghijklmno"},
      {"15 bytes that are not the cut", "systemd-journax", "/usr/lib/systemd/systemd-journald",
       "/usr/lib/systemd/systemd-journald", "systemd-journax"},
      {"a shorter prefix of the base name", "systemd-journa", "/usr/lib/systemd/systemd-journald",
       "/usr/lib/systemd/systemd-journald", "systemd-journa"},
      {"started through a symlink", "python3", "/usr/bin/python3.11", "/usr/bin/python3.11",
       "python3"},
      {"a script", "backup.sh", "/usr/bin/dash", "/usr/bin/dash", "backup.sh"},
      {"a process that renamed itself", "worker-3", "/usr/lib/app/server", "/usr/lib/app/server",
       "worker-3"},
      {"' (deleted)' within the name", "a (deleted)b", "/tmp/a (deleted)b", "/tmp/a (deleted)b",
       "a (deleted)b"},
      {"only the last ' (deleted)' is the mark", "x (deleted)", "/tmp/x (deleted) (deleted)",
       "/tmp/x (deleted) (deleted)", "x (deleted)"},
      {"a target with no slash", "sh", "sh", "sh", "sh"},
      {"a target that ends in a slash", "x", "/usr/bin/", "/usr/bin/", "x"},
      {"a link that cannot be read", "zombie", "", "zombie", "zombie"},
  };
  for (const naming_case& c : cases) {
    SCOPED_TRACE(c.what);
    process_names names = program_names(c.command, c.exe_target);
    // The path is the link's target unchanged, with its " (deleted)" if it has one, or the command
    // where there is no target.
    EXPECT_EQ(names.path, c.path);
    EXPECT_EQ(names.name, c.name);
  }
}

TEST(proc_text_names, of_a_kernel_thread_are_its_command_in_brackets) {
  // The flags 2129984 are 0x00208040, which holds the kernel thread bit 0x00200000. The copy is
  // kept in a variable because stat.command is used after the parse.
  auto line = exact_copy("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 8");
  process_stat stat{};
  ASSERT_TRUE(parse_stat(line.get(), stat));
  ASSERT_TRUE(is_kernel_thread(stat.flags));
  char out[32];
  process_names names = kernel_thread_names(stat.command, out, sizeof out);
  EXPECT_EQ(names.path, "[kthreadd]");
  EXPECT_EQ(names.name, "[kthreadd]");

  // This call writes into out again, so the names made from it above are compared first.
  EXPECT_EQ(kernel_thread_names("", out, sizeof out).name, "[]");
  EXPECT_EQ(kernel_thread_names("[x]", out, sizeof out).name, "[[x]]");
  // A command longer than the room is cut, and nothing past it written.
  std::unique_ptr<char[]> small(new char[6]);
  // Six bytes hold '[', four letters and ']': the command gives up its tail so that the closing
  // bracket still fits. No byte is left over for a NUL.
  EXPECT_EQ(kernel_thread_names("abcdefg", small.get(), 6).name, "[abcd]");

  // The bit 0x00200000 decides, whatever else is set: 0x04208040 has it and 0x00400100 does not.
  EXPECT_TRUE(is_kernel_thread(0x04208040UL));   // a kworker's flags
  EXPECT_FALSE(is_kernel_thread(0x00400100UL));  // a program's
  EXPECT_FALSE(is_kernel_thread(0));
}

}  // namespace

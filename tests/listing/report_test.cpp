// The listing and the tree, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "desktop_snapshot.h"
#include "listing_reader.h"
#include "recording_bytes.h"

using namespace test_support;

namespace {

// One module per process, named after the given base names.
snapshot named_processes(
    const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::string>>& p,
    const std::string& directory = "") {
  // Handles count up from 1 in step with the processes, so the first process uses module 1, the
  // second module 2. Two processes with the same pid thus keep names of their own, which the
  // repeated-id case needs. The directory goes in front of each name and shows in the -p lines.
  snapshot s;
  std::uint16_t handle = 1;
  for (const auto& [pid, ppid, name] : p) {
    s.processes.push_back({pid, ppid, handle});
    s.modules.push_back({handle, directory + name});
    ++handle;
  }
  return s;
}

// The lines after the three header lines.
std::vector<std::string> rows_of(const std::string& out) {
  std::vector<std::string> lines = output_lines(out);
  // With three lines or fewer there are no rows, and lines.begin() + 3 could lie past the end, so
  // an empty list is returned.
  return lines.size() <= 3 ? std::vector<std::string>{}
                           : std::vector<std::string>(lines.begin() + 3, lines.end());
}

// The input is kept as a snapshot and built into bytes when the test runs. `status` is the exit
// status expected of the replay.
struct report_case {
  const char* title;
  snapshot input;
  std::vector<std::string> args;
  std::string out_file;
  int status;
};

// Found by GoogleTest through the type's namespace; a failing case is then shown by its title.
void PrintTo(const report_case& c, std::ostream* os) {
  *os << c.title;
}

class report : public ::testing::TestWithParam<report_case> {};

// Standard error has to be the banner and nothing more in each case, the one that ends with status
// 1 included. The build date is removed first, as it changes from build to build.
TEST_P(report, matches_expected_output) {
  const report_case& c = GetParam();
  run_result r = run_replay(c.input.build().bytes, c.args);
  EXPECT_EQ(r.out, expected(c.out_file));
  EXPECT_EQ(without_build_date(r.err), expected("banner.err"));
  EXPECT_EQ(r.status, c.status);
}

// The tables put odd parent links before the tree: a process 1 that is its own parent, a loop the
// drawing has to get out of; pid 9 twice, once below 0x63, which is no process, and once below 8,
// with 10 as a child of 9; a pid 0 that has both a parent and a child; and a table in which no
// process names 1 as its parent. In the last case 4 is the final child of 1 and has a chain of two
// below it.
INSTANTIATE_TEST_SUITE_P(
    cases, report,
    ::testing::Values(
        report_case{"empty_table", snapshot{}, {}, "empty.out", 0},
        report_case{"empty_table_tree", snapshot{}, {"-t"}, "empty-t.out", 0},
        report_case{
            "process_1_is_its_own_parent",
            named_processes({{3, 1, "a"}, {1, 1, "init"}, {4, 1, "c"}, {5, 4, "d"}, {6, 1, "e"}}),
            {"-n", "-t"},
            "own-parent-nt.out",
            0},
        report_case{
            "repeated_id_breaks_the_parent_lookup",
            named_processes({{9, 0x63, "x"}, {7, 1, "p"}, {8, 7, "q"}, {9, 8, "r"}, {10, 9, "s"}}),
            {"-n", "-t"},
            "duplicate-ids-nt.out",
            1},
        report_case{
            "pid_zero_entries",
            named_processes({{3, 1, "a"}, {0, 3, "zero"}, {5, 0, "b"}, {6, 5, "d"}}, "C:\\BIN\\"),
            {"-t", "-p"},
            "pid-zero-tp.out",
            0},
        report_case{"no_process_has_parent_1",
                    named_processes({{4, 0, "x"}, {5, 4, "y"}}),
                    {"-t"},
                    "no-children-t.out",
                    0},
        report_case{
            "last_child_of_1",
            named_processes({{2, 1, "p"}, {3, 2, "q"}, {4, 1, "r"}, {5, 4, "s"}, {6, 5, "u"}}),
            {"-n", "-t"},
            "last-child-nt.out",
            0}),
    [](const auto& info) { return std::string(info.param.title); });

// The names have 24, 25, 26 and 42 characters, one to each side of the limit, the limit itself and
// one far past it. The last three rows therefore show the same 25 letters, and the first has one
// blank more before its child count.
TEST(listing, names_are_cut_after_25_bytes_and_padded_to_25) {
  run_result r = run_replay(named_processes({{1, 0, "ABCDEFGHIJKLMNOPQRSTUVWX"},
                                             {2, 0, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                                             {3, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
                                             {4, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef"}})
                                .build()
                                .bytes,
                            {"-n"});
  // The four tally columns of a process without threads: 26 blanks, with no zeros written.
  const std::string rest(26, ' ');
  EXPECT_EQ(rows_of(r.out), (std::vector<std::string>{
                                "0001  0000  0000  ABCDEFGHIJKLMNOPQRSTUVWX     0" + rest,
                                "0002  0000  0000  ABCDEFGHIJKLMNOPQRSTUVWXY    0" + rest,
                                "0003  0000  0000  ABCDEFGHIJKLMNOPQRSTUVWXY    0" + rest,
                                "0004  0000  0000  ABCDEFGHIJKLMNOPQRSTUVWXY    0" + rest,
                            }));
}

TEST(listing, tallies_fill_their_columns_and_wide_values_widen_the_row) {
  // Three running threads are tallied as 3 under Run. The last value of the process, 0xFFFF0123,
  // is shown as 0123: the column takes its low 16 bits.
  snapshot s{{{0x10, 1, 1, {running(), running(), running()}, 0xFFFF0123U}}, {{1, "\\RUN"}}};
  EXPECT_EQ(rows_of(run_replay(s.build().bytes, {}).out),
            (std::vector<std::string>{"0010  0001  0123  RUN                          0"
                                      "      3                   "}));

  // 1000 needs one character more than the column leaves for it, so this row is one longer than
  // the row above: the number is written whole and the blanks after it stay as many.
  snapshot busy{{{2, 1, 1, std::vector<thread_desc>(1000, running())}}, {{1, "busy"}}};
  EXPECT_EQ(rows_of(run_replay(busy.build().bytes, {}).out),
            (std::vector<std::string>{"0002  0001  0000  busy                         0"
                                      "    1000                   "}));

  // Process 2 has the 1,000 processes from 3 to 1002 as its children, to fill the child count with
  // four digits. The gap is set to 0 here and in the deepest-chain test, the two that put more
  // than a thousand processes into one buffer.
  snapshot family;
  family.gap = 0;
  family.processes.push_back({2, 1, 1, {blocked()}});
  for (std::uint16_t pid = 3; pid < 1003; ++pid) {
    family.processes.push_back({pid, 2, 2});
  }
  family.modules = {{1, "parent"}, {2, "child"}};
  std::vector<std::string> rows = rows_of(run_replay(family.build().bytes, {"-n"}).out);
  // Stops the test when rows are missing, since rows[0] of an empty list would be an invalid
  // access.
  ASSERT_EQ(rows.size(), 1001U);
  EXPECT_EQ(rows[0], "0002  0001  0000  parent                     1000                  1       ");
}

TEST(listing, a_module_past_the_search_bound_is_unknown) {
  // One process, so only the first module record is searched.
  snapshot s{{{7, 1, 2}}, {{1, "\\FIRST"}, {2, "\\SECOND"}}};
  run_result r = run_replay(s.build().bytes, {"-p"});
  // The process names module 2, which the buffer does hold, but the search ends before it. Name
  // and path then both read Unknown, the path indented by 18 blanks to stand below the name.
  EXPECT_EQ(rows_of(r.out),
            (std::vector<std::string>{
                "0007  0001  0000  Unknown                      0" + std::string(26, ' '),
                std::string(18, ' ') + "Unknown"}));
}

TEST(listing, names_and_paths_are_written_as_they_are_but_for_line_ends) {
  snapshot s{{{7, 1, 1}}, {{1, "C:\\\xB3\xC4\x01\\na\nme"}}};
  run_result r = run_replay(s.build().bytes, {"-p"});
  // The line end inside the name splits one row into two entries here. The name is padded as five
  // bytes, the line end counted, so 20 blanks follow "me" before the gap to the child count. The
  // bytes B3, C4 and 01 come out unchanged.
  EXPECT_EQ(rows_of(r.out),
            (std::vector<std::string>{"0007  0001  0000  na",
                                      "me                        0" + std::string(26, ' '),
                                      std::string(18, ' ') + "C:\\\xB3\xC4\x01\\na", "me"}));
}

// ---- Line ends -----------------------------------------------------------
// Under native conventions (the replay of a recording) a row ends with its
// last value and a -p line with its path, so that no line ends in padding
// blanks; an empty path leaves its line empty. Under OS/2's every row is
// padded to its last column, as it always was. A name or a path that
// itself ends in a blank keeps it under both. Each case has the same
// shapes of row: its last value a Block, Run, Ready or Other tally, or the
// child count when every tally is 0.
struct line_end_case {
  // The input is kept as finished bytes, so that a recording and an OS/2 buffer can go through the
  // same test.
  const char* title;
  std::vector<std::uint8_t> input;
  std::vector<std::string> rows;  // the lines after the header, with -n -p
};

// Keeps the bytes of the input out of a failure's message, which shows the title.
void PrintTo(const line_end_case& c, std::ostream* os) {
  *os << c.title;
}

// By pid, the last value of a row is a Block tally for 1, Run for 2, Other for 3, the child count
// for 4 and Ready for 5. Process 3 has a name and a path that end in a blank, and 4 has an empty
// path. The parents give the child counts 3, 0, 0, 1 and 0.
std::vector<std::uint8_t> recording_of_every_row_end() {
  return recording_of(
      2,
      {linux_process{.pid = 1,
                     .ppid = 0,
                     .session = 1,
                     .block_count = 1,
                     .path = "/sbin/init",
                     .name = "init"},
       linux_process{.pid = 2,
                     .ppid = 1,
                     .session = 1,
                     .run_count = 1,
                     .path = "/usr/bin/zorvel-snapshot",
                     .name = "zorvel-snapshot"},
       linux_process{
           .pid = 3, .ppid = 1, .session = 1, .other_count = 2, .path = "/opt/sp ", .name = "sp "},
       linux_process{.pid = 4, .ppid = 1, .session = 1, .path = "", .name = "nothing"},
       linux_process{.pid = 5,
                     .ppid = 4,
                     .session = 1,
                     .ready_count = 1,
                     .path = "/opt/r",
                     .name = "ready"}});
}

// The pids, parents and tallies of recording_of_every_row_end(), here made of single threads: two
// other(4) threads for its Other tally of 2. The names come from the modules' paths, so the fourth
// has a path without a directory where the recording has an empty one.
std::vector<std::uint8_t> os2_buffer_of_every_row_end() {
  return snapshot{{{1, 0, 1, {blocked()}},
                   {2, 1, 2, {running()}},
                   {3, 1, 3, {other(4), other(4)}},
                   {4, 1, 4, {}},
                   {5, 4, 5, {ready()}}},
                  {{1, "C:\\OS2\\INIT.EXE"},
                   {2, "C:\\OS2\\RUN.EXE"},
                   {3, "C:\\OPT\\SP "},
                   {4, "NOTHING"},
                   {5, "C:\\OPT\\READY.EXE"}}}
      .build()
      .bytes;
}

class line_ends : public ::testing::TestWithParam<line_end_case> {};

// Both inputs are run with the same options, so what tells the two sets of rows apart is the kind
// of input.
TEST_P(line_ends, are_padded_only_under_os2_conventions) {
  const line_end_case& c = GetParam();
  run_result r = run_replay(c.input, {"-n", "-p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_of(r.out), c.rows);
}

// In the native rows, process 4 stops right after its child count, and its path line is wholly
// empty, without even the indent of 18 blanks. The OS/2 rows keep their blanks up to the last
// column. The blank at the end of /opt/sp and C:\\OPT\\SP belongs to the path and stays in both.
INSTANTIATE_TEST_SUITE_P(
    cases, line_ends,
    ::testing::Values(
        line_end_case{
            "native",
            recording_of_every_row_end(),
            {"   1     0     1  init                         3                  1",
             "                  /sbin/init",
             "   2     1     1  zorvel-snapshot              0      1",
             "                  /usr/bin/zorvel-snapshot",
             "   3     1     1  sp                           0                        2",
             "                  /opt/sp ", "   4     1     1  nothing                      1", "",
             "   5     4     1  ready                        0            1",
             "                  /opt/r"}},
        line_end_case{"os2",
                      os2_buffer_of_every_row_end(),
                      {"0001  0000  0000  INIT.EXE                     3                  1       ",
                       "                  C:\\OS2\\INIT.EXE",
                       "0002  0001  0000  RUN.EXE                      0      1                   ",
                       "                  C:\\OS2\\RUN.EXE",
                       "0003  0001  0000  SP                           0                        2 ",
                       "                  C:\\OPT\\SP ",
                       "0004  0001  0000  NOTHING                      1                          ",
                       "                  NOTHING",
                       "0005  0004  0000  READY.EXE                    0            1             ",
                       "                  C:\\OPT\\READY.EXE"}}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace

namespace {

// Finds the longest chain by trial: one process is added at a time until the buffer can no longer
// be built, then the tree of the longest that fitted is compared with one drawn here by rule.
TEST(tree, the_deepest_chain_a_buffer_holds_is_drawn_in_full) {
  // As many processes as fit, each the only child of the one before.
  snapshot chain;
  chain.gap = 0;
  chain.modules = {{1, "c"}};
  // The loop has no limit of its own; the length_error of build() is what ends it. The first
  // process is 2 with parent 1, which is not in the table itself, so the tree stands below a
  // heading for PID 0001.
  for (std::uint16_t pid = 2;; ++pid) {
    chain.processes.push_back({pid, static_cast<std::uint16_t>(pid - 1), 1});
    try {
      chain.build();
    } catch (const std::length_error&) {
      // The process added last is the one that did not fit. Without it the chain is again the one
      // that was built a step earlier.
      chain.processes.pop_back();
      break;
    }
  }
  // Guards against a buffer that fills too soon, with which the comparison below would pass on a
  // short chain and prove little.
  ASSERT_GT(chain.processes.size(), 1100U);
  run_result r = run_replay(chain.build().bytes, {"-n", "-t"});
  ASSERT_EQ(r.status, 0);
  std::string tree;
  for (std::size_t depth = 0; depth < chain.processes.size(); ++depth) {
    char text[32];
    // The pid at depth 0 is 2, in four hex digits: 0002, and 0010 at depth 14. The text takes 15
    // characters, well within the 32.
    std::snprintf(text, sizeof text, " c (PID=%04zx)\r\n", depth + 2);
    // Each level moves five columns to the right, the width of a blank and the four drawing bytes.
    // As each process is an only child, its line has the corner of a last child and nothing but
    // blanks to its left.
    tree += std::string(5 * depth, ' ') + " \xC0\xC4\xC4\xC4" + text;
  }
  std::size_t start = r.out.find("PID 0001\r\n");
  ASSERT_NE(start, std::string::npos);
  // The heading is 8 characters and its line end 2, so the tree starts 10 further on. The
  // comparison runs to the end of the output: nothing may follow the last line.
  EXPECT_EQ(r.out.substr(start + 10), tree);
}

}  // namespace

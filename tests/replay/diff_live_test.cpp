// --diff of two recordings that the real recorder made in a pid namespace
// of the test's own, with processes started and ended between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "pid_namespace.h"
#include "program_runner.h"
#include "settling.h"
#include "skips.h"

using namespace test_support;

namespace {

// A row as the test checks it: its mark, pid and name.
std::vector<std::string> marked_rows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line.substr(line.size() > 1 ? 2 : line.size()));
    std::string pid;
    std::string ppid;
    std::string session;
    std::string name;
    fields >> pid >> ppid >> session >> name;
    rows.push_back(line.substr(0, 2) + pid + " " + name);
  }
  return rows;
}

class diff_of_recordings : public pid_namespace_test {
 protected:
  diff_of_recordings() : pid_namespace_test("diff-live") {}

  // Runs a bash script as the first process of a pid namespace of its
  // own, in this test's folder; $S is the recorder.
  run_result in_pid_namespace(const std::string& script) {
    return pid_namespace_test::in_pid_namespace(
        std::string("S=") + ZORVEL_SNAPSHOT_PROGRAM + "; cd " + dir.string(), script);
  }

  run_result diff(std::vector<std::string> args) {
    return run_program(ZORVEL_REPLAY_PROGRAM,
                       run_options{.args = std::move(args), .working_dir = dir.string()});
  }
};

// Two sleeps, then one ended and another started: the recorder's own
// processes differ too, as each recording has its own.
TEST_F(diff_of_recordings,
       shows_what_started_and_ended_and_nothing_between_one_recording_and_itself) {
  run_result made = in_pid_namespace(
      "sleep 1000 & a=$!; sleep 1000 & b=$!; asleep $a $b; $S old.snap || exit 10; "
      "kill $a; wait $a; sleep 999 & c=$!; asleep $c; $S new.snap || exit 11; "
      "echo \"$a $b $c\" > pids; kill $b $c");
  ASSERT_EQ(made.status, 0) << made.err;
  std::istringstream pids(file("pids"));
  std::string a;
  std::string b;
  std::string c;
  pids >> a >> b >> c;

  run_result by_name = diff({"--diff", "old.snap", "new.snap"});
  EXPECT_EQ(by_name.status, 1);
  EXPECT_EQ(by_name.err, "");
  std::vector<std::string> rows = marked_rows(by_name.out);
  ASSERT_GE(rows.size(), 2U) << by_name.out;
  EXPECT_EQ(rows[0], "- " + a + " sleep") << by_name.out;
  EXPECT_EQ(rows[1], "+ " + c + " sleep") << by_name.out;
  // Then the recorders: each recording's own, the earlier first.
  std::size_t ended = 0;
  std::size_t started = 0;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    EXPECT_NE(rows[i].find(" zorvel-snapshot"), std::string::npos) << by_name.out;
    (rows[i][0] == '-' ? ended : started) += 1;
    EXPECT_TRUE(rows[i][0] == '-' ? started == 0 : ended > 0) << by_name.out;
  }
  EXPECT_GT(ended, 0U);
  EXPECT_EQ(ended, started);

  // In the recordings' order the ended sleep comes before the kept one.
  run_result kept_order = diff({"-n", "--diff", "old.snap", "new.snap"});
  EXPECT_EQ(kept_order.status, 1);
  std::vector<std::string> unsorted = marked_rows(kept_order.out);
  ASSERT_GE(unsorted.size(), 2U);
  EXPECT_EQ(unsorted[0], "- " + a + " sleep") << kept_order.out;
  EXPECT_EQ(unsorted[1], "+ " + c + " sleep") << kept_order.out;

  run_result same = diff({"--diff", "new.snap", "new.snap"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, "");
}

// With -p each row's full name follows it, under the name.
TEST_F(diff_of_recordings, with_p_each_row_has_its_path_under_its_name) {
  run_result made = in_pid_namespace(
      "$S old.snap || exit 10; sleep 1000 & a=$!; asleep $a; $S new.snap || exit 11; kill $a");
  ASSERT_EQ(made.status, 0) << made.err;
  run_result paths = diff({"-p", "--diff", "old.snap", "new.snap"});
  EXPECT_EQ(paths.status, 1);
  std::size_t row = paths.out.find(" sleep ");
  ASSERT_NE(row, std::string::npos) << paths.out;
  std::size_t line_start = paths.out.rfind('\n', row) + 1;  // npos + 1 is 0
  std::size_t next = paths.out.find('\n', row) + 1;
  std::string path_line = paths.out.substr(next, paths.out.find('\n', next) - next);
  EXPECT_EQ(path_line.find_first_not_of(' '), row + 1 - line_start) << paths.out;
  EXPECT_EQ(path_line.substr(path_line.find_first_not_of(' ')), "/usr/bin/sleep") << paths.out;
}

// Two pid namespaces share no process, whatever their pids: every row is
// started or ended, after the line that says why.
TEST_F(diff_of_recordings, recordings_of_two_pid_namespaces_share_no_process) {
  ASSERT_EQ(in_pid_namespace("sleep 1000 & a=$!; asleep $a; $S old.snap; kill $a").status, 0);
  ASSERT_EQ(in_pid_namespace("sleep 1000 & a=$!; asleep $a; $S new.snap; kill $a").status, 0);
  run_result apart = diff({"--diff", "old.snap", "new.snap"});
  EXPECT_EQ(apart.status, 1);
  EXPECT_EQ(apart.err,
            "zorvel-replay: old.snap and new.snap are of different pid namespaces: no process is "
            "in both\n");
  std::vector<std::string> rows = marked_rows(apart.out);
  std::size_t sleeps = 0;
  for (const std::string& row : rows) {
    EXPECT_TRUE(row[0] == '+' || row[0] == '-') << apart.out;
    sleeps += row.ends_with(" sleep") ? 1 : 0;
  }
  EXPECT_EQ(sleeps, 2U) << apart.out;
  // The first process of each namespace is there on both sides.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "- 1 bash"), rows.end()) << apart.out;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "+ 1 bash"), rows.end()) << apart.out;
}

}  // namespace

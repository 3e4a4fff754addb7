// Recordings crafted against the replay's worst cases: pids chosen to
// collide in a hash of ids, and names that share all but their last
// byte. Each replays as a plain one does. The suite runs under a ctest
// TIMEOUT (tests/CMakeLists.txt), far above what a linear replay of its
// recordings takes and far below the quadratic one's minutes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crafted_pids.h"
#include "listing_reader.h"
#include "program_runner.h"
#include "recording_bytes.h"

using namespace test_support;

namespace {

// 200,000 processes whose pids collide under the id index's old hash, in
// no rising order, each the parent of two others: the repeat check of the
// pids, the children's count and the tree's numbering all see them, and
// each gives what it gives for any pids.
TEST(crafted_recording, colliding_pids_replay_with_their_tree_in_linear_time) {
  if (wrapped()) {
    GTEST_SKIP() << "under valgrind 200,000 processes take minutes, whatever the pids";
  }
  constexpr std::size_t count = 200000;
  std::vector<std::uint32_t> pids = colliding_pids(count);
  ASSERT_EQ(pids.size(), count);
  temp_file file(recording_of_pids(pids));
  run_result r = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{file.path(), "-t"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The rows, read with a parser this lean because there are so many:
  // pid, ppid, Mod#, a name without blanks, the count of children.
  std::vector<std::uint32_t> listed_children(linux_pid_limit, 0);
  std::vector<std::uint32_t> counted_children(linux_pid_limit, 0);
  std::vector<bool> listed(linux_pid_limit, false);
  std::size_t rows = 0;
  std::size_t tree_lines = 0;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    end = end == std::string::npos ? r.out.size() : end;
    std::string_view line(r.out.data() + at, end - at);
    at = end + 1;
    std::size_t tree_pid = line.rfind("(PID=");
    if (tree_pid != std::string_view::npos) {
      std::uint32_t pid = 0;
      auto [after, fault] =
          std::from_chars(line.data() + tree_pid + 5, line.data() + line.size(), pid);
      EXPECT_TRUE(fault == std::errc() && after == line.data() + line.size() - 1 && *after == ')' &&
                  pid < linux_pid_limit && listed[pid])
          << line;
      ++tree_lines;
      continue;
    }
    std::uint32_t fields[5] = {};  // pid, ppid, Mod#, name skipped, children
    const char* p = line.data();
    const char* stop = line.data() + line.size();
    bool row = true;
    for (std::uint32_t& field : fields) {
      while (p < stop && *p == ' ') {
        ++p;
      }
      if (&field == &fields[3]) {
        while (p < stop && *p != ' ') {
          ++p;
        }
        continue;
      }
      auto [after, fault] = std::from_chars(p, stop, field);
      row = row && fault == std::errc() && (after == stop || *after == ' ');
      p = after;
    }
    if (!row) {
      continue;
    }
    ASSERT_LT(fields[0], linux_pid_limit) << line;
    ASSERT_LT(fields[1], linux_pid_limit) << line;
    EXPECT_FALSE(listed[fields[0]]) << line;
    listed[fields[0]] = true;
    listed_children[fields[0]] = fields[4];
    ++counted_children[fields[1]];
    ++rows;
  }
  EXPECT_EQ(rows, count);
  std::size_t wrong_counts = 0;
  for (std::uint32_t pid : pids) {
    wrong_counts += listed[pid] && listed_children[pid] == counted_children[pid] ? 0 : 1;
  }
  EXPECT_EQ(wrong_counts, 0U);
  EXPECT_EQ(listed_children[1], 2U);
  EXPECT_EQ(tree_lines, count - 1) << "every process but 1 hangs from it";
}

// Four names of 4,096 bytes, the longest a recording holds, that differ
// only in their last byte, one pair only in its case: the sort by name
// compares them eight bytes at a time, 512 steps deep, and still runs on
// the 16 KiB of stack that docs/limits.md gives the replay. The order is
// that of the bytes, case folded, then the pids.
TEST(crafted_recording, long_shared_names_replay_on_a_stack_of_16_kib) {
  if (ZORVEL_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' runtimes take stack of their own";
  }
  if (wrapped()) {
    GTEST_SKIP() << "valgrind needs more stack than the limit";
  }
  const char prlimit[] = "/usr/bin/prlimit";
  ASSERT_EQ(access(prlimit, X_OK), 0) << "prlimit (util-linux) is not installed";
  const std::string shared(4095, 'a');
  // A path of 4,096 bytes too, shown whole under -p.
  const std::string path = std::string(1, '/').append(shared);
  const std::vector<owned_process> processes = {
      owned_process(linux_process{.pid = 1,
                                  .ppid = 0,
                                  .session = 1,
                                  .block_count = 1,
                                  .path = "/usr/lib/systemd/systemd",
                                  .name = "systemd"}),
      owned_process(linux_process{.pid = 40,
                                  .ppid = 1,
                                  .session = 1,
                                  .block_count = 1,
                                  .path = path,
                                  .name = shared + "c"}),
      owned_process(linux_process{.pid = 30,
                                  .ppid = 1,
                                  .session = 1,
                                  .block_count = 1,
                                  .path = path,
                                  .name = shared + "b"}),
      owned_process(linux_process{.pid = 20,
                                  .ppid = 1,
                                  .session = 1,
                                  .block_count = 1,
                                  .path = path,
                                  .name = shared + "B"}),
      owned_process(linux_process{.pid = 10,
                                  .ppid = 40,
                                  .session = 1,
                                  .block_count = 1,
                                  .path = path,
                                  .name = shared + "d"}),
      owned_process(linux_process{.pid = 50,
                                  .ppid = 1,
                                  .session = 1,
                                  .run_count = 1,
                                  .path = "/usr/bin/zorvel-snapshot",
                                  .name = "zorvel-snapshot"})};
  temp_file file(recording_of(50, processes));

  // The rows' order: the pid that starts each row, in the listing alone.
  run_result listed = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{file.path()}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::uint32_t> order;
  for (const std::string& line : output_lines(listed.out)) {
    std::size_t digit = line.find_first_not_of(' ');
    if (digit != std::string::npos && line[digit] >= '0' && line[digit] <= '9') {
      order.push_back(static_cast<std::uint32_t>(std::stoul(line)));
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{20, 30, 40, 10, 1, 50}));

  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-t", "-p"}}) {
    std::vector<std::string> args = {file.path()};
    args.insert(args.end(), options.begin(), options.end());
    run_result plain = run_program(ZORVEL_REPLAY_PROGRAM, run_options{args});
    args.insert(args.begin(), {"--stack=16384", ZORVEL_REPLAY_PROGRAM});
    run_result limited = run_program(prlimit, run_options{args});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(limited.status, 0) << testing::PrintToString(options) << limited.err;
    EXPECT_EQ(limited.err, "");
    EXPECT_TRUE(limited.out == plain.out) << testing::PrintToString(options);
  }
}

}  // namespace

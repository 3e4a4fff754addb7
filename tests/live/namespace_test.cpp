// The live program in private pid and mount namespaces, where the test
// chooses the pids, the number of processes and what /proc is. Needs root;
// each test is skipped, saying so, where unshare is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "affinity.h"
#include "listing_reader.h"
#include "program_runner.h"

using namespace snapshot_test;
namespace fs = std::filesystem;

namespace {

const char unshare[] = "/usr/bin/unshare";
const environment plain_path = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

// A folder for one test's files, removed afterwards.
class namespace_test : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    run_result probe =
        run_program(unshare, run_options{{"--pid", "--fork", "--mount-proc", "true"}, plain_path});
    if (probe.status != 0) {
      GTEST_SKIP() << "unshare is refused here: " << probe.err;
    }
    char pattern[] = "/tmp/zorvel-ns-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (!dir.empty()) {
      fs::remove_all(dir);
    }
  }

  // Runs a bash script as the first process of a new pid namespace with
  // its own /proc. The script sees $Z (zorvel), $S (zorvel-snapshot),
  // $F (the family helper) and $D (this test's folder).
  run_result in_pid_namespace(const std::string& script) {
    std::string prelude = std::string("Z=") + ZORVEL_LIVE_PROGRAM +
                          " S=" + ZORVEL_SNAPSHOT_PROGRAM + " F=" + ZORVEL_FAMILY_PROGRAM +
                          " D=" + dir.string() + "; ";
    return run_program(unshare, run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash", "-c",
                                             prelude + script},
                                            plain_path});
  }

  std::string file(const std::string& name) { return read_file((dir / name).string()); }
};

// pid -> ppid, from ps's lines "pid ppid".
std::map<std::uint32_t, std::uint32_t> parents_from_ps(const std::string& text) {
  std::map<std::uint32_t, std::uint32_t> parents;
  std::istringstream lines(text);
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  while (lines >> pid >> ppid) {
    parents[pid] = ppid;
  }
  return parents;
}

std::size_t id_width(const listing_row& row) {
  return row.text.find(' ');
}

struct big_pid_case {
  long last_pid;
  std::size_t width;
};

class big_pids : public namespace_test, public ::testing::WithParamInterface<big_pid_case> {};

TEST_P(big_pids, are_listed_aligned_and_drawn) {
  const big_pid_case& c = GetParam();
  run_result r = in_pid_namespace("echo " + std::to_string(c.last_pid) +
                                  " > /proc/sys/kernel/ns_last_pid; sleep 60 & (sleep 60 &);"
                                  " $Z -t > $D/out 2> $D/err; echo $? > $D/status;"
                                  " ps -e -o pid=,ppid= > $D/ps");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), "0\n") << file("err");
  std::string out = file("out");
  std::map<std::uint32_t, listing_row> rows;
  std::string problem;
  ASSERT_TRUE(read_listing(out, rows, problem)) << problem;
  ASSERT_TRUE(tree_is_well_formed(out, problem)) << problem;
  std::map<std::uint32_t, std::uint32_t> ps = parents_from_ps(file("ps"));
  ASSERT_GE(ps.size(), 4U);
  std::uint32_t ps_itself = ps.rbegin()->first;  // started last, after zorvel ended
  for (const auto& [pid, ppid] : ps) {
    if (pid == ps_itself) {
      continue;
    }
    SCOPED_TRACE("pid " + std::to_string(pid));
    ASSERT_EQ(rows.count(pid), 1U) << out;
    EXPECT_EQ(rows[pid].ppid, ppid);
    char tree_text[32];
    std::snprintf(tree_text, sizeof tree_text, "(PID=%04x)", pid);
    EXPECT_EQ(out.find(tree_text) != std::string::npos, pid != 1) << out;
  }
  for (const auto& [pid, row] : rows) {
    EXPECT_EQ(id_width(row), c.width) << row.text;
  }
  std::string header = out.substr(0, out.find('\n'));
  EXPECT_EQ(header.find_first_not_of(' '), 51 + 3 * (c.width - 4));
}

INSTANTIATE_TEST_SUITE_P(namespace_test, big_pids,
                         ::testing::Values(big_pid_case{70000, 5}, big_pid_case{1100000, 6}));

TEST_F(namespace_test, thousands_of_processes_and_one_with_5000_threads) {
  run_result r = in_pid_namespace(
      "for i in $(seq 2000); do sleep 120 & done;"
      " $F threads 5000 > $D/ready & echo $! > $D/threads;"
      " while [ ! -s $D/ready ]; do sleep 0.05; done;"
      " $Z -n > $D/out 2> $D/err; echo $? > $D/status;"
      " ps -e -o pid=,ppid= > $D/ps; ps -L -o stat= -p $(cat $D/threads) > $D/states");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), "0\n") << file("err");
  std::map<std::uint32_t, listing_row> rows;
  std::string problem;
  ASSERT_TRUE(read_listing(file("out"), rows, problem)) << problem;
  std::map<std::uint32_t, std::uint32_t> ps = parents_from_ps(file("ps"));
  EXPECT_GE(rows.size(), 2002U);
  std::uint32_t ps_itself = ps.rbegin()->first;
  for (const auto& [pid, ppid] : ps) {
    if (pid != ps_itself) {
      ASSERT_EQ(rows.count(pid), 1U) << "pid " << pid;
      EXPECT_EQ(rows[pid].ppid, ppid) << "pid " << pid;
    }
  }
  EXPECT_EQ(rows[1].children, 2002U);  // the sleeps, the threads' process and zorvel
  int run = 0;
  int block = 0;
  int other = 0;
  std::istringstream states(file("states"));
  for (std::string state; states >> state;) {
    char s = state[0];
    ++(s == 'R' ? run : (s == 'S' || s == 'D' || s == 'I') ? block : other);
  }
  const listing_row& threads = rows[static_cast<std::uint32_t>(std::stoul(file("threads")))];
  EXPECT_EQ(run + block + other, 5000);
  EXPECT_EQ(std::make_tuple(threads.run, threads.block, threads.other),
            std::make_tuple(run, block, other))
      << threads.text;
}

// The lines of a listing made with -n -p but the lister's own row and its
// path line, which count the lister's own threads.
std::string without_own_lines(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    bool own_path = line.size() >= std::strlen(ZORVEL_LIVE_PROGRAM) &&
                    line.compare(line.size() - std::strlen(ZORVEL_LIVE_PROGRAM), std::string::npos,
                                 ZORVEL_LIVE_PROGRAM) == 0;
    if (!own_path && line.find("  zorvel                 ") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

TEST_F(namespace_test, parallel_and_serial_scans_of_3000_processes_differ_only_in_the_own_row) {
  if (usable_cpu_count() < 2) {
    GTEST_SKIP() << "one CPU: every scan is serial";
  }
  run_result r = in_pid_namespace(
      "for i in $(seq 2997); do sleep 120 & done;"
      " $F threads 3000 > $D/ready & while [ ! -s $D/ready ]; do sleep 0.05; done;"
      " until [ \"$(pgrep -c -x sleep)\" = 2997 ]; do sleep 0.05; done;"  // all started
      " $Z -n -p > $D/parallel 2> $D/parallel.err; echo $? > $D/status;"
      " " +
      std::string(taskset_program) + " -c " + one_usable_cpu() +
      " $Z -n -p > $D/serial 2> $D/serial.err; echo $? >> $D/status");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), "0\n0\n") << file("parallel.err") << file("serial.err");
  std::string parallel = file("parallel");
  std::string serial = file("serial");
  EXPECT_EQ(std::count(parallel.begin(), parallel.end(), '\n'), 3 + 3000 * 2);
  EXPECT_NE(parallel.find(std::string("\n") + std::string(18, ' ') + ZORVEL_LIVE_PROGRAM),
            std::string::npos);
  std::vector<std::string> parallel_lines = output_lines(without_own_lines(parallel));
  std::vector<std::string> serial_lines = output_lines(without_own_lines(serial));
  ASSERT_EQ(parallel_lines.size(), serial_lines.size());
  for (std::size_t i = 0; i < parallel_lines.size(); ++i) {
    ASSERT_EQ(parallel_lines[i], serial_lines[i]) << "line " << i;
  }
  EXPECT_EQ(file("parallel.err"), file("serial.err"));
}

// Processes and threads, a large task list among them, start and end
// while the workers scan: every run is whole, lists each process once,
// and its children column agrees with its PPID column.
TEST_F(namespace_test, churn_during_a_parallel_scan_never_breaks_a_snapshot) {
  if (usable_cpu_count() < 2) {
    GTEST_SKIP() << "one CPU: every scan is serial";
  }
  run_result r = in_pid_namespace(
      "for i in $(seq 400); do sleep 120 & done;"
      " sleep 120 | $F churn & sleep 120 | $F churn & $F swarm 300 &"
      " for i in $(seq 100); do $Z -n > $D/out.$i 2>> $D/err; echo $? >> $D/status; done");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), [] {
    std::string zeros;
    for (int i = 0; i < 100; ++i) {
      zeros += "0\n";
    }
    return zeros;
  }()) << file("err");
  for (int run = 1; run <= 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string out = file("out." + std::to_string(run));
    std::map<std::uint32_t, listing_row> rows;
    std::string problem;
    ASSERT_TRUE(read_listing(out, rows, problem)) << problem;
    std::vector<std::string> lines = output_lines(out);
    std::size_t row_lines = 0;
    while (3 + row_lines < lines.size() && !lines[3 + row_lines].empty()) {
      ++row_lines;
    }
    ASSERT_EQ(rows.size(), row_lines) << "a process is listed twice";
    ASSERT_GE(rows.size(), 400U);
    std::map<std::uint32_t, unsigned> children;
    for (const auto& [pid, row] : rows) {
      ++children[row.ppid];
    }
    for (const auto& [pid, row] : rows) {
      ASSERT_EQ(row.children, children[pid]) << row.text;
    }
  }
}

// Under ThreadSanitizer (a build of its own) this is the check that the
// workers share nothing unsynchronised: any report goes to standard error
// and changes the status.
TEST_F(namespace_test, a_parallel_scan_of_2000_processes_says_nothing_more_than_a_serial_one) {
  run_result r = in_pid_namespace(
      "for i in $(seq 1997); do sleep 120 & done;"
      " $F threads 1000 > $D/ready & while [ ! -s $D/ready ]; do sleep 0.05; done;"
      " $Z -t -p > $D/out 2> $D/parallel.err; echo $? > $D/status;"
      " " +
      std::string(taskset_program) + " -c " + one_usable_cpu() +
      " $Z -t -p > $D/out 2> $D/serial.err; echo $? >> $D/status");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("status"), "0\n0\n");
  EXPECT_EQ(file("parallel.err"), file("serial.err"));
}

TEST_F(namespace_test, a_proc_that_is_no_procfs_gives_the_trace_error) {
  std::string script = std::string("mount -t tmpfs none /proc && { ") + ZORVEL_LIVE_PROGRAM +
                       " -t; echo \"status $?\" >&2; " + ZORVEL_SNAPSHOT_PROGRAM + " " +
                       dir.string() + "/x.snap; echo \"status $?\" >&2; }";
  run_result r =
      run_program(unshare, run_options{{"--mount", "/bin/bash", "-c", script}, plain_path});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: Unable to get trace information!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("status 0\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("status 1\n"), r.err.size() - 9) << r.err;
  EXPECT_FALSE(fs::exists(dir / "x.snap"));
  EXPECT_TRUE(fs::is_empty(dir));
}

// The rows of both runs but the recorder's and the lister's own.
std::map<std::uint32_t, listing_row> rows_but(const std::string& out, const std::string& own) {
  std::map<std::uint32_t, listing_row> rows;
  std::string problem;
  EXPECT_TRUE(read_listing(out, rows, problem)) << problem;
  std::size_t owned = 0;
  for (auto it = rows.begin(); it != rows.end();) {
    if (it->second.name == own) {
      it = rows.erase(it);
      ++owned;
    } else {
      ++it;
    }
  }
  EXPECT_EQ(owned, 1U) << own;
  return rows;
}

TEST_F(namespace_test, a_recording_replays_as_the_live_run_of_that_moment) {
  run_result r = in_pid_namespace(
      "sleep 60 & $F threads 3 > $D/ready & while [ ! -s $D/ready ]; do sleep 0.05; done;"
      " $S $D/rec.snap; echo $? > $D/recorded; $Z -n -p > $D/live 2> $D/live.err");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("recorded"), "0\n");
  run_result replayed = run_program(
      ZORVEL_REPLAY_PROGRAM,
      run_options{{"-n", "-p"}, {{"ZORVEL_REPLAY_BUFFER", (dir / "rec.snap").string()}}});
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.err, file("live.err"));
  std::string live = file("live");
  // Without -p the rows alone can be read back.
  auto strip_paths = [](const std::string& out) {
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(std::string(18, ' '), 0) != 0) {
        kept += line + "\n";
      }
    }
    return kept;
  };
  std::map<std::uint32_t, listing_row> replay_rows =
      rows_but(strip_paths(replayed.out), "zorvel-snapshot");
  std::map<std::uint32_t, listing_row> live_rows = rows_but(strip_paths(live), "zorvel");
  ASSERT_EQ(replay_rows.size(), live_rows.size());
  for (const auto& [pid, row] : live_rows) {
    EXPECT_EQ(replay_rows[pid].text, row.text);
  }
}

TEST_F(namespace_test, a_full_disk_leaves_the_old_recording_as_it_was) {
  std::string script =
      "mount -t tmpfs -o size=64k none " + dir.string() + " && cd " + dir.string() +
      " && printf old > rec.snap && { dd if=/dev/zero of=fill bs=4k 2>/dev/null; true; } && " +
      ZORVEL_SNAPSHOT_PROGRAM + " rec.snap; echo \"status $?\" >&2; cat rec.snap; ls -A >&2";
  run_result r =
      run_program(unshare, run_options{{"--mount", "/bin/bash", "-c", script}, plain_path});
  EXPECT_EQ(r.out, "old");
  EXPECT_NE(r.err.find("zorvel-snapshot: cannot write rec.snap: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("status 1\nfill\nrec.snap\n"), std::string::npos) << r.err;
}

}  // namespace

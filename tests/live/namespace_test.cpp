// The live program in private pid and mount namespaces, where the test
// chooses the pids, the number of processes and what /proc is. Needs root;
// each test is skipped, saying so, where unshare is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "affinity.h"
#include "listing_reader.h"
#include "program_runner.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const char unshare[] = "/usr/bin/unshare";
const environment plain_path = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

// A folder for one test's files, removed afterwards.
class namespace_test : public ::testing::Test {
 protected:
  std::optional<temp_folder> folder;
  fs::path dir;

  void SetUp() override {
    run_result probe =
        run_program(unshare, run_options{{"--pid", "--fork", "--mount-proc", "true"}, plain_path});
    if (probe.status != 0) {
      GTEST_SKIP() << "unshare is refused here: " << probe.err;
    }
    dir = folder.emplace("ns").path();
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
  std::map<std::uint32_t, listing_row> rows = listing_rows(out);
  ASSERT_FALSE(rows.empty());
  std::string problem;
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
  std::map<std::uint32_t, listing_row> rows = listing_rows(file("out"));
  ASSERT_FALSE(rows.empty());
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

// The parallel scan's own tests, which ThreadSanitizer runs too: their
// suite's name gives them the label parallel_scan (tests/CMakeLists.txt).
class parallel_scan : public namespace_test {};

TEST_F(parallel_scan, and_a_serial_one_of_3000_processes_differ_only_in_the_own_row) {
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
  EXPECT_NE(parallel.find(std::string(" ") + ZORVEL_LIVE_PROGRAM + "\n"), std::string::npos);
  std::vector<std::string> parallel_lines = output_lines(without_own_lines(parallel));
  std::vector<std::string> serial_lines = output_lines(without_own_lines(serial));
  ASSERT_EQ(parallel_lines.size(), serial_lines.size());
  for (std::size_t i = 0; i < parallel_lines.size(); ++i) {
    ASSERT_EQ(parallel_lines[i], serial_lines[i]) << "line " << i;
  }
  EXPECT_EQ(file("parallel.err"), file("serial.err"));
}

// Processes and threads, a large task list among them, start and end
// while the workers scan (more than 1,000 processes, so that two CPUs
// scan in parallel too): every run is whole, lists each process once,
// and its children column agrees with its PPID column.
TEST_F(parallel_scan, never_breaks_a_snapshot_during_churn) {
  if (usable_cpu_count() < 2) {
    GTEST_SKIP() << "one CPU: every scan is serial";
  }
  run_result r = in_pid_namespace(
      "for i in $(seq 1100); do sleep 120 & done;"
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
    std::map<std::uint32_t, listing_row> rows = listing_rows(out);
    ASSERT_FALSE(rows.empty());
    std::vector<std::string> lines = output_lines(out);
    std::size_t row_lines = 0;
    while (3 + row_lines < lines.size() && !lines[3 + row_lines].empty()) {
      ++row_lines;
    }
    ASSERT_EQ(rows.size(), row_lines) << "a process is listed twice";
    ASSERT_GE(rows.size(), 1100U);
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
TEST_F(parallel_scan, of_2000_processes_says_nothing_more_than_a_serial_one) {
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

// The ways /proc can fail, each set up in a mount namespace of its own:
// both programs end with the trace error, then a line that says why, and
// leave nothing behind.
struct proc_failure_case {
  const char* what;
  std::string setup;  // a bash command; $R runs a program where /proc is so
  std::string cause;
};

void PrintTo(const proc_failure_case& c, std::ostream* os) {
  *os << c.what;
}

class proc_failures : public namespace_test,
                      public ::testing::WithParamInterface<proc_failure_case> {};

TEST_P(proc_failures, give_the_trace_error_and_its_cause) {
  if (ZORVEL_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's runtime reads its options from /proc and needs it at exit";
  }
  const proc_failure_case& c = GetParam();
  fs::create_directory(dir / "tmp");
  std::string script =
      c.setup + "; $R " + ZORVEL_LIVE_PROGRAM + " -t; echo \"status $?\" >&2; $R " +
      ZORVEL_SNAPSHOT_PROGRAM + " " + dir.string() +
      "/tmp/x.snap; echo \"status $?\" >&2; exec 2> /dev/null; kill -KILL $!; wait";
  run_result r =
      run_program(unshare, run_options{{"--mount", "--propagation", "private", "/bin/bash", "-c",
                                        "export D=" + dir.string() + "; " + script},
                                       plain_path});
  EXPECT_EQ(r.out, "");
  // No banner before them: standard error holds the messages alone.
  EXPECT_EQ(r.err, "Error: Unable to get trace information!\n" + c.cause +
                       "\nstatus 1\nzorvel-snapshot: Unable to get trace information!\n" + c.cause +
                       "\nstatus 1\n");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A root whose only folders are the system's programs and libraries, read
// only, and this build's, so that it has no /proc at all; $D/tmp is its /tmp.
const char root_without_proc[] =
    "mkdir $D/root && for top in bin lib lib32 lib64 libx32 sbin usr; do"
    " if [ -L /$top ]; then ln -s $(readlink /$top) $D/root/$top;"
    " elif [ -d /$top ]; then mkdir $D/root/$top && mount -o bind,ro /$top $D/root/$top; fi; done"
    " && mkdir -p $D/root$B $D/root$D/tmp && mount -o bind,ro $B $D/root$B"
    " && mount --bind $D/tmp $D/root$D/tmp && R=\"chroot $D/root\"";

// /proc of a pid namespace below this one, which cannot name this process.
const char proc_of_another_namespace[] =
    "unshare --pid --fork --kill-child sh -c 'mount -t proc proc /proc && touch $D/mounted &&"
    " exec sleep 60' & for i in $(seq 200); do [ -e $D/mounted ] && break; sleep 0.05; done";

INSTANTIATE_TEST_SUITE_P(
    namespace_test, proc_failures,
    ::testing::Values(
        proc_failure_case{"missing",
                          std::string("B=") + fs::path(ZORVEL_LIVE_PROGRAM).parent_path().string() +
                              "; " + root_without_proc,
                          "/proc is missing or cannot be opened (mkdir -p /proc && mount -t proc "
                          "proc /proc)"},
        proc_failure_case{"not_procfs", "mount -t tmpfs none /proc",
                          "/proc is not a process file system here (mount -t proc proc /proc)"},
        proc_failure_case{"another_namespace", proc_of_another_namespace,
                          "/proc does not hold this process: it shows another pid namespace "
                          "(mount -t proc proc /proc)"}),
    [](const ::testing::TestParamInfo<proc_failure_case>& info) { return info.param.what; });

// Real processes named as ps names them: a script, programs started
// through symlinks, one whose file was removed and one whose name the
// kernel cut to 15 bytes; -p shows the program each runs.
TEST_F(namespace_test, names_are_the_ones_ps_shows) {
  std::string script =
      "until_named() { while [ \"$(cat /proc/$1/comm 2>/dev/null)\" != \"$2\" ]; do sleep 0.01; "
      "done; };"
      " printf '#!/bin/sh\\nsleep 60\\n' > $D/myworker.sh; chmod +x $D/myworker.sh;"
      " ln -s /bin/sleep $D/napper; cp /bin/sleep $D/gone-sleeper;"
      " $D/myworker.sh & until_named $! myworker.sh; echo $! > $D/pid.script;"
      " $D/napper 60 & until_named $! napper; echo $! > $D/pid.napper;"
      " sh -c 'sleep 60; :' & until_named $! sh; echo $! > $D/pid.sh;"
      " $D/gone-sleeper 60 & until_named $! gone-sleeper; echo $! > $D/pid.gone;"
      " rm $D/gone-sleeper;"
      " $F threads 2 > $D/ready & echo $! > $D/pid.family;"
      " while [ ! -s $D/ready ]; do sleep 0.05; done;"
      " $Z -p > $D/out 2> $D/err; echo $? > $D/status; ps -e -o pid=,comm= > $D/ps";
  run_result r = in_pid_namespace(script);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), "0\n") << file("err");
  std::map<std::uint32_t, listing_row> rows = listing_rows(file("out"));
  ASSERT_FALSE(rows.empty());
  std::istringstream ps(file("ps"));
  std::uint32_t ps_itself = 0;
  for (std::string line; std::getline(ps, line);) {
    std::istringstream fields(line);
    std::string command;
    fields >> ps_itself >> std::ws;
    std::getline(fields, command);
    if (rows.count(ps_itself) == 1) {
      const std::string& name = rows[ps_itself].name;
      EXPECT_TRUE(name == command || (command.size() == 15 && name.rfind(command, 0) == 0))
          << "ps names " << ps_itself << " " << command << ", zorvel " << name;
    }
  }
  auto row_of = [&](const std::string& name) -> listing_row& {
    return rows[static_cast<std::uint32_t>(std::stoul(file("pid." + name)))];
  };
  EXPECT_EQ(row_of("script").name, "myworker.sh");
  EXPECT_EQ(row_of("script").path, fs::canonical("/bin/sh").string());
  EXPECT_EQ(row_of("napper").name, "napper");
  EXPECT_EQ(row_of("napper").path, fs::canonical("/bin/sleep").string());
  EXPECT_EQ(row_of("sh").name, "sh");
  EXPECT_EQ(row_of("sh").path, fs::canonical("/bin/sh").string());
  EXPECT_EQ(row_of("gone").name, "gone-sleeper");
  EXPECT_EQ(row_of("gone").path, (dir / "gone-sleeper").string() + " (deleted)");
  EXPECT_EQ(row_of("family").name, fs::path(ZORVEL_FAMILY_PROGRAM).filename().string());
  EXPECT_EQ(row_of("family").path, fs::canonical(ZORVEL_FAMILY_PROGRAM).string());
}

// The rows of both runs but the recorder's (with its scanner) and the
// lister's own.
std::map<std::uint32_t, listing_row> rows_but(const std::string& out, const std::string& own,
                                              std::size_t own_count) {
  std::map<std::uint32_t, listing_row> rows = listing_rows(out);
  std::size_t owned = 0;
  for (auto it = rows.begin(); it != rows.end();) {
    if (it->second.name == own) {
      it = rows.erase(it);
      ++owned;
    } else {
      ++it;
    }
  }
  EXPECT_EQ(owned, own_count) << own;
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
  std::map<std::uint32_t, listing_row> replay_rows = rows_but(replayed.out, "zorvel-snapshot", 2);
  std::map<std::uint32_t, listing_row> live_rows = rows_but(file("live"), "zorvel", 1);
  ASSERT_EQ(replay_rows.size(), live_rows.size());
  for (const auto& [pid, row] : live_rows) {
    EXPECT_EQ(replay_rows[pid].text, row.text);
    EXPECT_EQ(replay_rows[pid].path, row.path);
  }
}

// Processes and threads that come and go while the scan reads them: a
// namespace of a fixed few processes besides them, so that every machine
// runs the same test.
TEST_F(namespace_test, churn_never_breaks_a_snapshot) {
  run_result r = in_pid_namespace(
      "sleep 600 | $F churn & echo $! > $D/churn;"
      " for i in $(seq 200); do $Z -t > $D/out.$i 2> $D/err.$i; echo \"$i $?\" >> $D/status; done");
  ASSERT_EQ(r.status, 0) << r.err;
  std::uint32_t churn = static_cast<std::uint32_t>(std::stoul(file("churn")));
  std::istringstream statuses(file("status"));
  int runs = 0;
  int runs_with_a_child = 0;  // that met the churn between a fork and its wait
  for (std::string run, status; statuses >> run >> status; ++runs) {
    SCOPED_TRACE("run " + run);
    std::string out = file("out." + run);
    ASSERT_EQ(status, "0") << file("err." + run);
    std::map<std::uint32_t, listing_row> rows = listing_rows(out);
    ASSERT_FALSE(rows.empty());
    std::string problem;
    ASSERT_TRUE(tree_is_well_formed(out, problem)) << problem;
    ASSERT_EQ(rows.count(1), 1U);
    ASSERT_EQ(rows.count(churn), 1U) << out;
    EXPECT_EQ(rows[churn].ppid, 1U);
    runs_with_a_child += rows[churn].children > 0 ? 1 : 0;
  }
  EXPECT_EQ(runs, 200);
  EXPECT_GT(runs_with_a_child, 0);
}

// The offsets where a record ends, read as the format says: after the
// 20-byte header, each record is seven numbers and two counted names.
std::vector<std::size_t> record_boundaries(const std::string& bytes) {
  auto u32 = [&bytes](std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) {
      value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(k)));
    }
    return value;
  };
  std::vector<std::size_t> ends = {0, 8, 12, 16, 20};
  std::size_t at = 20;
  for (std::uint32_t i = 0, count = u32(16); i < count; ++i) {
    at += 28;
    at += 4 + u32(at);
    at += 4 + u32(at);
    ends.push_back(at);
  }
  EXPECT_EQ(at, bytes.size());
  return ends;
}

// A recording of a namespace of five processes (the shell, sleep, the
// family, the recorder and its scanner), so that the number of replays is
// the same on every machine.
TEST_F(namespace_test, a_recording_cut_short_anywhere_gives_the_trace_error) {
  run_result r = in_pid_namespace(
      "sleep 60 & $F threads 3 > $D/ready & while [ ! -s $D/ready ]; do sleep 0.05; done;"
      " $S $D/rec.snap; echo $? > $D/recorded");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("recorded"), "0\n");
  std::string bytes = file("rec.snap");
  std::vector<std::size_t> boundaries = record_boundaries(bytes);
  ASSERT_EQ(boundaries.size(), 5U + 5U);
  std::vector<std::size_t> cuts;
  for (std::size_t end : boundaries) {
    for (std::size_t cut : {end, end + 3, end + 31}) {
      if (cut < bytes.size()) {
        cuts.push_back(cut);
      }
    }
  }
  std::string damaged = (dir / "damaged.snap").string();
  auto replay = [&damaged](std::vector<std::string> args) {
    return run_program(ZORVEL_REPLAY_PROGRAM,
                       run_options{std::move(args), {{"ZORVEL_REPLAY_BUFFER", damaged}}});
  };
  for (std::size_t cut : cuts) {
    write_file(damaged,
               std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    run_result replayed = replay({"-t"});
    ASSERT_EQ(std::make_tuple(replayed.status, replayed.out), std::make_tuple(1, std::string()))
        << "cut at " << cut << " of " << bytes.size();
    ASSERT_NE(replayed.err.find("Error: Unable to get trace information!"), std::string::npos);
  }
  write_file(damaged, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(replay({}).status, 0);
  bytes += '\0';  // a byte past the last record
  write_file(damaged, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(replay({}).status, 1);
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

// The live program in private pid and mount namespaces, where the test
// chooses the pids, the number of processes and what /proc is. Needs root;
// each test is skipped, saying so, where unshare is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "affinity.h"
#include "listing_reader.h"
#include "pid_namespace.h"
#include "program_runner.h"
#include "settling.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const char unshare[] = "/usr/bin/unshare";

class namespace_test : public pid_namespace_test {
 protected:
  namespace_test() : pid_namespace_test("ns") {}

  // Runs a bash script as the first process of a new pid namespace with
  // its own /proc. The script sees $Z (zorvel), $S (zorvel-snapshot),
  // $F (the family helper), $K (refusing_kernel), $D (this test's folder)
  // and the functions of settling.h.
  run_result in_pid_namespace(const std::string& script) {
    return pid_namespace_test::in_pid_namespace(
        std::string("Z=") + ZORVEL_LIVE_PROGRAM + " S=" + ZORVEL_SNAPSHOT_PROGRAM +
            " F=" + ZORVEL_FAMILY_PROGRAM + " K=" + ZORVEL_REFUSING_KERNEL + " D=" + dir.string(),
        script);
  }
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

// The three id columns' width: the dashes under PID.
std::size_t id_width(const std::string& out) {
  std::vector<std::string> lines = output_lines(out);
  return lines.size() < 3 ? 0 : lines[2].find(' ');
}

struct big_pid_case {
  long last_pid;
  std::size_t width;  // the decimal digits of the namespace's ids
};

void PrintTo(const big_pid_case& c, std::ostream* out) {
  *out << c.width << " digits";
}

class big_pids : public namespace_test, public ::testing::WithParamInterface<big_pid_case> {};

// Ids of five and seven digits share one width and sit right-aligned in
// it, process 1's too; each row's ids, read as a script reads them, reach
// the process the row lists.
TEST_P(big_pids, are_listed_aligned_and_drawn) {
  const big_pid_case& c = GetParam();
  run_result r =
      in_pid_namespace("echo " + std::to_string(c.last_pid) +
                       " > /proc/sys/kernel/ns_last_pid; sleep 60 & (sleep 60 &);"
                       " $Z -t > $D/out 2> $D/err; echo $? > $D/status;"
                       " ps -e -o pid=,ppid= > $D/ps;"
                       " tail -n +4 $D/out | while read -r pid ppid mod rest && [ -n \"$pid\" ]; do"
                       " kill -0 \"$pid\" 2> /dev/null && ps -o pid=,ppid=,sid= -p \"$pid\"; done "
                       "> $D/reached; true");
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
    std::string tree_text = "(PID=" + std::to_string(pid) + ")\n";
    EXPECT_EQ(out.find(tree_text) != std::string::npos, pid != 1) << out;
  }
  EXPECT_EQ(id_width(out), c.width) << out;
  EXPECT_EQ(rows[1].text.substr(0, 2 * (c.width + 2)),
            std::string(c.width - 1, ' ') + "1" + std::string(c.width + 1, ' ') + "0  ")
      << out;
  std::string header = out.substr(0, out.find('\n'));
  EXPECT_EQ(header.find_first_not_of(' '), 51 + 3 * (c.width - 4));
  // Every process but zorvel, which has ended, answered kill -0 and ps -p
  // with its own pid, parent and session.
  std::istringstream reached(file("reached"));
  std::size_t answered = 0;
  for (std::uint32_t pid = 0, ppid = 0, sid = 0; reached >> pid >> ppid >> sid; ++answered) {
    SCOPED_TRACE("pid " + std::to_string(pid));
    ASSERT_EQ(rows.count(pid), 1U) << file("reached");
    EXPECT_EQ(std::make_tuple(rows[pid].ppid, rows[pid].mod_no), std::make_tuple(ppid, sid));
    EXPECT_NE(rows[pid].name, "zorvel");
  }
  EXPECT_EQ(answered, rows.size() - 1) << file("reached");
}

INSTANTIATE_TEST_SUITE_P(namespace_test, big_pids,
                         ::testing::Values(big_pid_case{70000, 5}, big_pid_case{1100000, 7}),
                         [](const ::testing::TestParamInfo<big_pid_case>& info) {
                           return std::to_string(info.param.width) + "_digits";
                         });

TEST_F(namespace_test, thousands_of_processes_and_one_with_5000_threads) {
  run_result r = in_pid_namespace(
      "sleepers 2000;"
      " threads 5000 threads; settled threads;"
      " $Z -n > $D/out 2> $D/err; echo $? > $D/status;"
      " ps -e -o pid=,ppid= > $D/ps; ps -L -o stat= -p $(cat $D/threads.pid) > $D/states");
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
  const listing_row& threads = rows[static_cast<std::uint32_t>(std::stoul(file("threads.pid")))];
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

// A listing with the row of pid 1, the shell that starts each run, cut
// after its Chld column: the shell may still be running when the scan
// reads it, or already waiting for the run it started.
std::string without_the_shells_threads(const std::string& listing) {
  std::string kept;
  std::istringstream lines(listing);
  std::size_t threads_start = std::string::npos;
  for (std::string line; std::getline(lines, line);) {
    std::size_t chld = line.find("Chld");
    if (threads_start == std::string::npos && chld != std::string::npos) {
      threads_start = chld + std::strlen("Chld");
    }
    std::size_t first = line.find_first_not_of(' ');
    bool shell = first != std::string::npos && line.compare(first, 2, "1 ") == 0;
    kept +=
        (shell && threads_start != std::string::npos ? line.substr(0, threads_start) : line) + "\n";
  }
  return kept;
}

// The parallel scan's own tests, which ThreadSanitizer runs too: their
// suite's name gives them the label parallel_scan (tests/CMakeLists.txt).
class parallel_scan : public namespace_test {};

// Both listings are taken once every process but the shell sleeps where it
// stays, so that the threads' states are the same in both: all that may
// differ is the lister's own row and the shell's threads.
TEST_F(parallel_scan, and_a_serial_one_of_3000_processes_differ_only_in_the_own_row) {
  if (usable_cpu_count() < 2) {
    ZORVEL_SKIP_WITHOUT("one CPU: every scan is serial");
  }
  run_result r = in_pid_namespace(
      "sleepers 2997;"
      " threads 3000 threads; settled threads;"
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
  std::vector<std::string> parallel_lines =
      output_lines(without_the_shells_threads(without_own_lines(parallel)));
  std::vector<std::string> serial_lines =
      output_lines(without_the_shells_threads(without_own_lines(serial)));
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
    ZORVEL_SKIP_WITHOUT("one CPU: every scan is serial");
  }
  run_result r = in_pid_namespace(
      "sleepers 1100;"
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
      "sleepers 1997;"
      " threads 1000 threads; settled threads;"
      " $Z -t -p > $D/out 2> $D/parallel.err; echo $? > $D/status;"
      " " +
      std::string(taskset_program) + " -c " + one_usable_cpu() +
      " $Z -t -p > $D/out 2> $D/serial.err; echo $? >> $D/status");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("status"), "0\n0\n");
  EXPECT_EQ(file("parallel.err"), file("serial.err"));
}

// The threads that opened a process's folder or task folder below /proc
// (by its pid, relative to /proc's descriptor), in an strace -f log.
std::set<std::string> threads_that_read_processes(const std::string& log) {
  static const std::regex opened(R"(^([0-9]+) +openat\([0-9]+, "[0-9]+(/task)?", )");
  std::set<std::string> threads;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, opened)) {
      threads.insert(match[1]);
    }
  }
  return threads;
}

// Where unshare is refused (a container's seccomp profile may refuse it),
// the workers read in the process's one descriptor table: more than one
// reads /proc, the run says nothing, and the listing is the one a run
// with tables of their own gives, a task list shared among the workers
// too.
TEST_F(parallel_scan, stays_parallel_and_whole_where_unshare_is_refused) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  if (usable_cpu_count() < 2) {
    ZORVEL_SKIP_WITHOUT("one CPU: every scan is serial");
  }
  run_result r = in_pid_namespace(
      "sleepers 300; threads 300 threads; settled threads;"
      " $K unshare $Z -n -p > $D/refused 2> $D/refused.err; echo $? > $D/status;"
      // The leak check of a sanitizer build cannot run under ptrace.
      " $Z -n -p > $D/allowed 2> $D/allowed.err; echo $? >> $D/status;"
      " ASAN_OPTIONS=detect_leaks=0 " +
      std::string(strace) +
      " -f -o $D/trace -e trace=openat,unshare $K unshare $Z -n > /dev/null 2> $D/traced.err;"
      " echo $? >> $D/status");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), "0\n0\n0\n") << file("refused.err") << file("traced.err");
  EXPECT_EQ(file("refused.err"), "");
  std::string refused = file("refused");
  EXPECT_EQ(listing_rows(refused).size(), 303U) << refused;
  EXPECT_EQ(without_own_lines(refused), without_own_lines(file("allowed")));

  std::string log = file("trace");
  std::set<std::string> readers = threads_that_read_processes(log);
  EXPECT_GT(readers.size(), 1U) << "one thread read every process";
  std::cout << readers.size() << " threads read /proc with unshare refused\n";
  std::istringstream lines(log);
  std::size_t refusals = 0;
  for (std::string line; std::getline(lines, line);) {
    // strace pads a call to a column before its result.
    if (line.find(" unshare(") != std::string::npos && line.find(" = ") != std::string::npos) {
      EXPECT_NE(line.find(" = -1 EPERM"), std::string::npos) << line;
      ++refusals;
    }
  }
#if !defined(__SANITIZE_THREAD__)  // whose build never takes a table of its own
  EXPECT_GT(refusals, 0U) << "the scan never tried to take a table of its own";
#endif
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
    " exec sleep 60' & for i in $(seq 1200); do [ -e $D/mounted ] && break; sleep 0.05; done";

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
// kernel cut to 15 bytes; -p shows the program each runs. ps comes after
// zorvel, so every process is named before zorvel runs: the shells'
// sleeps too, which are their shells' copies until their exec.
TEST_F(namespace_test, names_are_the_ones_ps_shows) {
  std::string script =
      "until_named() { while [ \"$(cat /proc/$1/comm 2>/dev/null)\" != \"$2\" ]; do sleep 0.01; "
      "done; };"
      " until_sleep_started_by() { until [ -n \"$(pgrep -P $1 -x sleep)\" ]; do sleep 0.01; done; "
      "};"
      " printf '#!/bin/sh\\nsleep 60\\n' > $D/myworker.sh; chmod +x $D/myworker.sh;"
      " ln -s /bin/sleep $D/napper; cp /bin/sleep $D/gone-sleeper;"
      " $D/myworker.sh & until_named $! myworker.sh; until_sleep_started_by $!;"
      " echo $! > $D/pid.script;"
      " $D/napper 60 & until_named $! napper; echo $! > $D/pid.napper;"
      " sh -c 'sleep 60; :' & until_named $! sh; until_sleep_started_by $!; echo $! > $D/pid.sh;"
      " $D/gone-sleeper 60 & until_named $! gone-sleeper; echo $! > $D/pid.gone;"
      " rm $D/gone-sleeper;"
      " threads 2 family; settled family; cp $D/family.pid $D/pid.family;"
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

// The two are taken one after the other, once the sleep and the family
// helper sleep where they stay.
TEST_F(namespace_test, a_recording_replays_as_the_live_run_of_that_moment) {
  run_result r = in_pid_namespace(
      "sleepers 1; threads 3 threads; settled threads;"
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
    if (pid == 1) {  // the shell, which runs between its commands
      EXPECT_EQ(without_thread_states(replay_rows[pid]), without_thread_states(row));
      continue;
    }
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

// A storm of processes of four threads each, every one ending within a few
// milliseconds of its start, often between the scan's read of its stat
// and of its task list: a process that ended so is left out, never listed
// without a thread, in any of 300 runs.
TEST_F(namespace_test, a_storm_of_ending_processes_lists_none_without_threads) {
  const int runs = 300;
  run_result r = in_pid_namespace(
      "for s in 1 2; do $F storm 40 & echo $! >> $D/storms; done;"
      " for s in $(cat $D/storms); do until pgrep -P $s > /dev/null; do sleep 0.01; done; done;"
      " for i in $(seq " +
      std::to_string(runs) +
      "); do $Z -n > $D/out.$i 2> $D/err.$i; echo \"$i $?\" >> $D/status; done");
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::uint32_t> storms;
  std::istringstream storm_pids(file("storms"));
  for (std::uint32_t pid = 0; storm_pids >> pid;) {
    storms.insert(pid);
  }
  ASSERT_EQ(storms.size(), 2U);
  std::istringstream statuses(file("status"));
  int listed = 0;
  std::size_t storm_rows = 0;
  for (std::string run, status; statuses >> run >> status; ++listed) {
    SCOPED_TRACE("run " + run);
    ASSERT_EQ(status, "0") << file("err." + run);
    std::string out = file("out." + run);
    std::map<std::uint32_t, listing_row> rows = listing_rows(out);
    ASSERT_GE(rows.size(), 4U) << out;
    for (const auto& [pid, row] : rows) {
      ASSERT_GT(row.run + row.ready + row.block + row.other, 0) << "no thread: " << row.text;
      storm_rows += storms.count(row.ppid);
    }
  }
  EXPECT_EQ(listed, runs);
  EXPECT_GT(storm_rows, static_cast<std::size_t>(runs)) << "the storm's processes were hardly seen";
}

// The offsets where each part of the recording ends, read as the format
// says.
std::vector<std::size_t> record_boundaries(const std::string& bytes) {
  auto u32 = [&bytes](std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) {
      value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(k)));
    }
    return value;
  };
  // The magic, the version, the header's length, the header, then each
  // record behind its length, then the checksum.
  std::size_t at = 16 + u32(12);
  std::vector<std::size_t> ends = {0, 8, 12, 16, at};
  for (std::uint32_t i = 0, count = u32(20); i < count; ++i) {
    at += 4 + u32(at);
    ends.push_back(at);
  }
  EXPECT_EQ(at + 4, bytes.size());
  return ends;
}

// A recording of a namespace of five processes (the shell, sleep, the
// family, the recorder and its scanner), so that the number of replays is
// the same on every machine.
TEST_F(namespace_test, a_recording_cut_short_anywhere_gives_the_trace_error) {
  run_result r = in_pid_namespace(
      "sleepers 1; threads 3 threads; settled threads; $S $D/rec.snap; echo $? > $D/recorded");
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

// ---- Descriptor limits and failing opens --------------------------------
// A read of /proc that fails for any reason but an ending ends the run
// with the trace error and its cause: no N of `prlimit --nofile=N`, and
// no failing open, gives a shorter listing with status 0.

const std::string trace_error = "Error: Unable to get trace information!\n";

// The cause line of a failed read below /proc, for a reason that matches
// `reason` (a regular expression).
std::regex failed_read(const std::string& reason) {
  return std::regex("reading /proc(/[0-9]+(/[a-z0-9/]+)?)? failed: " + reason + "\n");
}

std::regex too_many_open_files(const std::string& limit) {
  return failed_read("too many open files \\(the limit is " + limit +
                     "\\): raise it with `ulimit -n`");
}

// Whether a run of `zorvel -n` gave the full listing (0), or failed with
// the trace error and a cause that `cause` matches (1); anything else is
// a test failure.
int full_or_failed(const std::string& out, const std::string& err, const std::string& status,
                   const std::string& full_out, const std::string& full_err,
                   const std::regex& cause) {
  if (status == "0") {
    EXPECT_EQ(without_the_shells_threads(without_own_lines(out)),
              without_the_shells_threads(without_own_lines(full_out)))
        << "a partial listing";
    EXPECT_EQ(err, full_err);
    return 0;
  }
  EXPECT_EQ(status, "1") << err;
  EXPECT_EQ(out, "");
  std::size_t trace = err.rfind(trace_error);
  EXPECT_NE(trace, std::string::npos) << err;
  if (trace != std::string::npos) {
    std::string line = err.substr(trace + trace_error.size());
    EXPECT_TRUE(std::regex_match(line, cause)) << line;
  }
  return 1;
}

// "N STATUS" lines, in order.
std::vector<std::pair<int, std::string>> statuses(const std::string& text) {
  std::vector<std::pair<int, std::string>> runs;
  std::istringstream lines(text);
  int n = 0;
  for (std::string status; lines >> n >> status;) {
    runs.emplace_back(n, status);
  }
  return runs;
}

// The replayed listing of a recording, without the recorder's rows.
std::string replayed_but_the_recorder(const std::string& recording) {
  run_result r = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recording, "-n"}});
  EXPECT_EQ(r.status, 0) << recording << ": " << r.err;
  std::string kept;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("  zorvel-snapshot          ") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

struct descriptor_limit_case {
  const char* what;
  std::string processes;  // a bash command that starts them and waits until they are ready
  std::size_t rows;       // theirs, the shell's and zorvel's
  // Every worker in the process's one table, unshare refused: the limit
  // then counts their descriptors together. The filter that refuses it
  // is set before the limit, which it outlives across exec.
  bool unshare_refused = false;
};

void PrintTo(const descriptor_limit_case& c, std::ostream* os) {
  *os << c.what;
}

class descriptor_limits : public namespace_test,
                          public ::testing::WithParamInterface<descriptor_limit_case> {};

// zorvel -n from 4 descriptors up (0, 1, 2 and /proc take the first four),
// and zorvel-snapshot FILE at a few limits, where FILE holds "old": every
// run is the whole listing or a failure that names the limit, the
// failures come only below the limits that list, and 7 (8 for the
// recorder, whose new file takes one) always lists, whether each worker
// has a descriptor table of its own or all share one.
TEST_P(descriptor_limits, give_the_whole_listing_or_the_cause) {
  const std::vector<int> limits = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                   15, 16, 17, 18, 19, 20, 24, 32, 48, 64, 100};
  const std::vector<int> recorder_limits = {4, 5, 6, 7, 8, 9, 10, 12, 16, 32};
  std::string zorvel_runs;
  for (int n : limits) {
    std::string at = std::to_string(n);
    zorvel_runs += " $P --nofile=" + at + " $Z -n > $D/out." + at + " 2> $D/err." + at +
                   "; echo \"" + at + " $?\" >> $D/status;";
  }
  // The sanitizer build's leak check needs descriptors of its own when a
  // recorder that still holds its files ends; it checks zorvel's runs.
  std::string recorder_runs;
  for (int n : recorder_limits) {
    std::string at = std::to_string(n);
    recorder_runs += " printf old > $D/rec." + at + ".snap; ASAN_OPTIONS=detect_leaks=0 $P" +
                     " --nofile=" + at + " $S $D/rec." + at + ".snap 2> $D/rec.err." + at +
                     "; echo \"" + at + " $?\" >> $D/rec.status;";
  }
  // Only 0, 1 and 2 stay open: whatever the test's caller left open
  // would take descriptors of the limit.
  const std::string only_the_standard_streams =
      "for fd in /proc/$$/fd/*; do fd=${fd##*/}; [ \"$fd\" -le 2 ] || eval \"exec $fd<&-\"; done; ";
  // prlimit, by its path under the launcher, which searches no PATH.
  std::string launcher =
      GetParam().unshare_refused ? "P=\"$K unshare $(command -v prlimit)\"; " : "P=prlimit; ";
  run_result r = in_pid_namespace(launcher + only_the_standard_streams + GetParam().processes +
                                  "; $Z -n > $D/full 2> $D/full.err;" + zorvel_runs +
                                  " $S $D/full.snap;" + recorder_runs);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string full = file("full");
  ASSERT_EQ(listing_rows(full).size(), GetParam().rows) << file("full.err");

  std::vector<std::pair<int, std::string>> runs = statuses(file("status"));
  ASSERT_EQ(runs.size(), limits.size());
  int first_full = 0;
  for (const auto& [n, status] : runs) {
    SCOPED_TRACE("zorvel -n with " + std::to_string(n) + " descriptors");
    std::string at = std::to_string(n);
    int outcome = full_or_failed(file("out." + at), file("err." + at), status, full,
                                 file("full.err"), too_many_open_files(at));
    if (outcome == 0 && first_full == 0) {
      first_full = n;
    }
    EXPECT_TRUE(outcome == 0 || first_full == 0) << "a failure above a limit that lists";
  }
  EXPECT_EQ(first_full, 7);
  std::cout << "zorvel lists from " << first_full << " descriptors on\n";

  std::string full_replay = replayed_but_the_recorder((dir / "full.snap").string());
  std::vector<std::pair<int, std::string>> recorded = statuses(file("rec.status"));
  ASSERT_EQ(recorded.size(), recorder_limits.size());
  for (const auto& [n, status] : recorded) {
    SCOPED_TRACE("zorvel-snapshot with " + std::to_string(n) + " descriptors");
    std::string at = std::to_string(n);
    std::string recording = (dir / ("rec." + at + ".snap")).string();
    std::string err = file("rec.err." + at);
    if (status == "0") {
      EXPECT_EQ(err, "");
      EXPECT_EQ(replayed_but_the_recorder(recording), full_replay) << "a partial recording";
      continue;
    }
    EXPECT_EQ(status, "1");
    EXPECT_EQ(read_file(recording), "old");
    // The recorder's own files, or the scanner's reading.
    bool own = err == "zorvel-snapshot: cannot write " + recording + ": Too many open files\n";
    std::string scanner_error = "zorvel-snapshot: Unable to get trace information!\n";
    bool scan = err.starts_with(scanner_error) &&
                std::regex_match(err.substr(scanner_error.size()), too_many_open_files(at));
    EXPECT_TRUE(own || scan) << err;
    EXPECT_LT(n, 8);
    std::cout << "zorvel-snapshot fails with " << n << " descriptors"
              << (own ? ", in the recorder\n" : ", in the scan\n");
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << entry.path() << " was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    namespace_test, descriptor_limits,
    ::testing::Values(descriptor_limit_case{"2000_processes", "sleepers 2000", 2002},
                      descriptor_limit_case{"2000_processes_unshare_refused", "sleepers 2000", 2002,
                                            true},
                      descriptor_limit_case{"40_processes_of_300_threads",
                                            "for i in $(seq 40); do threads 300 threads.$i; done;"
                                            " settled $(seq -f threads.%g 40)",
                                            42}),
    [](const ::testing::TestParamInfo<descriptor_limit_case>& info) { return info.param.what; });

// openat below /proc failing at random, with EMFILE or ENOMEM, in a
// namespace of 300 processes, two of them with task lists large enough
// for the workers to share: each run is the full listing, or the trace
// error with the reason, and both happen.
TEST_F(namespace_test, opens_that_fail_at_random_give_the_whole_listing_or_the_cause) {
  if (ZORVEL_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's runtime must come first among the libraries";
  }
  const int seeds = 30;
  const char* const errors[] = {"EMFILE", "ENOMEM"};
  std::string runs;
  for (const char* error : errors) {
    for (int seed = 1; seed <= seeds; ++seed) {
      std::string name = std::string(error) + "." + std::to_string(seed);
      runs += std::string(" LD_PRELOAD=") + ZORVEL_FAILING_OPEN +
              " ZORVEL_TEST_FAIL_OPEN=" + error + ":1000:" + std::to_string(seed) +
              " $Z -n > $D/out." + name + " 2> $D/err." + name + "; echo \"" +
              std::to_string(seed) + " $?\" >> $D/status." + error + ";";
    }
  }
  run_result r = in_pid_namespace(
      "sleepers 290;"
      " threads 400 large.1; threads 400 large.2;"
      " for i in 1 2 3; do threads 3 small.$i; done;"
      " settled large.1 large.2 small.1 small.2 small.3;"
      " ulimit -n > $D/limit; $Z -n > $D/full 2> $D/full.err;" +
      runs);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string full = file("full");
  ASSERT_GE(listing_rows(full).size(), 296U) << file("full.err");
  std::string limit = file("limit");
  limit.pop_back();
  for (const char* error : errors) {
    std::regex cause = std::string(error) == "EMFILE" ? too_many_open_files(limit)
                                                      : failed_read("Cannot allocate memory");
    int outcomes[2] = {0, 0};
    std::vector<std::pair<int, std::string>> runs_of_error =
        statuses(file(std::string("status.") + error));
    ASSERT_EQ(runs_of_error.size(), static_cast<std::size_t>(seeds));
    for (const auto& [seed, status] : runs_of_error) {
      SCOPED_TRACE(std::string(error) + " with seed " + std::to_string(seed));
      std::string name = std::string(error) + "." + std::to_string(seed);
      ++outcomes[full_or_failed(file("out." + name), file("err." + name), status, full,
                                file("full.err"), cause)];
    }
    std::cout << error << ": " << outcomes[0] << " of " << seeds << " runs listed\n";
    EXPECT_GT(outcomes[0], 0) << error << ": no run listed";
    EXPECT_GT(outcomes[1], 0) << error << ": no open failed";
  }
}

// With hidepid, another user's processes cannot be read (EPERM) or are
// not there at all; they are left out, as ps leaves them out, and the run
// goes on. Without it they are listed, by their command names.
class hidden_processes : public namespace_test, public ::testing::WithParamInterface<int> {};

TEST_P(hidden_processes, are_left_out_as_ps_leaves_them_out) {
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("setpriv is not installed");
  }
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  run_result r = in_pid_namespace(
      "mount -t proc -o hidepid=" + std::to_string(GetParam()) + " proc /proc || exit 1;" +
      " sleep 120 & " + as_nobody + "sleep 120 &" +
      " until [ \"$(pgrep -c -u 65534 -x sleep)\" = 1 ] && [ \"$(pgrep -c -x sleep)\" = 2 ];"
      " do sleep 0.05; done; " +
      as_nobody + "$Z -n > $D/out 2> $D/err; echo $? > $D/status; " + as_nobody +
      "ps -e -o pid= > $D/ps");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file("status"), "0\n") << file("err");
  std::map<std::uint32_t, listing_row> rows = listing_rows(file("out"));
  ASSERT_FALSE(rows.empty());
  std::set<std::uint32_t> listed;
  for (const auto& [pid, row] : rows) {
    if (row.name != "zorvel") {
      listed.insert(pid);
    }
  }
  std::set<std::uint32_t> by_ps;
  std::istringstream ps(file("ps"));
  for (std::uint32_t pid = 0; ps >> pid;) {
    by_ps.insert(pid);
  }
  ASSERT_FALSE(by_ps.empty());
  by_ps.erase(*by_ps.rbegin());  // ps itself, started after zorvel ended
  EXPECT_EQ(listed, by_ps);
  EXPECT_EQ(rows.count(1), GetParam() == 0 ? 1U : 0U);  // root's shell
  for (const auto& [pid, row] : rows) {
    EXPECT_TRUE(row.name == "bash" || row.name == "sleep" || row.name == "zorvel") << row.text;
  }
}

INSTANTIATE_TEST_SUITE_P(namespace_test, hidden_processes, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "hidepid_" + std::to_string(info.param);
                         });

}  // namespace

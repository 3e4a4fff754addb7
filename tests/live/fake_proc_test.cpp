// The live layer on a /proc laid out by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "listing_reader.h"
#include "program_runner.h"

using namespace snapshot_test;
namespace fs = std::filesystem;

namespace {

// One entry of a process's task directory: the thread's id and its state letter as a stat line
// gives it.
struct fake_thread {
  long tid;
  char state;
};

// Each test lays out its own directory with add(), may then damage files in it, and hands it to
// the program through an environment variable in run().
class fake_proc : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zorvel-proc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // Fills the fields in the order Linux gives them in /proc/PID/stat. The pid goes in twice, as
  // the process id and as the process group; the fields no test varies are constants.
  static std::string stat_line(long pid, const std::string& command, char state, long ppid,
                               long session, unsigned long flags, std::size_t threads) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%ld (%s) %c %ld %ld %ld 0 -1 %lu 10 0 0 0 5 3 0 0 20 0 %zu 0 4242 1000 200\n",
                  pid, command.c_str(), state, ppid, pid, session, flags, threads);
    return line;
  }

  // Opening the stream truncates the file, so a test can replace a good stat file with a damaged
  // one by writing it again.
  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A process directory; threads beyond the first go into task/.
  fs::path add(long pid, long ppid, const std::string& command, char state,
               const std::string& exe = "", unsigned long flags = 0,
               const std::vector<fake_thread>& threads = {}, long session = 0) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    // Without a thread list the stat line still claims one thread, but no task directory is made.
    std::size_t count = threads.empty() ? 1 : threads.size();
    write_file(dir / "stat", stat_line(pid, command, state, ppid, session, flags, count));
    // No exe link stands for a process whose program cannot be named that way, such as a kernel
    // thread or a zombie. The link's target need not exist.
    if (!exe.empty()) {
      fs::create_symlink(exe, dir / "exe");
    }
    // Each listed thread gets an entry, the one that carries the process's own id included.
    for (const fake_thread& t : threads) {
      fs::path task = dir / "task" / std::to_string(t.tid);
      fs::create_directories(task);
      write_file(task / "stat", stat_line(t.tid, command, t.state, ppid, session, flags, count));
    }
    return dir;
  }

  run_result run(std::vector<std::string> args) {
    return run_program(ZORVEL_FAKE_PROC_PROGRAM,
                       run_options{std::move(args), {{"ZORVEL_TEST_PROC_ROOT", root.string()}}});
  }

  void expect_trace_error(const run_result& r) {
    EXPECT_EQ(r.out, "");
    // The message is searched for, not compared whole, because standard error can hold other text
    // around it.
    EXPECT_NE(r.err.find("Error: Unable to get trace information!\r\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
  }
};

// Pids 2, 30 and 12345 all lack an exe link, but only the first two, which carry flags, get their
// names in brackets; the zombie keeps its bare command name.
TEST_F(fake_proc, processes_threads_and_names_are_read_as_ps_shows_them) {
  add(1, 0, "init", 'S', "/sbin/init", 0, {}, 1);
  add(2, 0, "kthreadd", 'S', "", 0x00208040);
  add(7, 1, "bash", 'S', "/usr/bin/bash", 0, {}, 7);
  // The six states give Run 1 (R), Block 3 (S, D and I) and Other 2 (T and Z).
  add(9, 7, "worker", 'R', "/opt/w x/worker", 0,
      {{9, 'R'}, {10, 'S'}, {11, 'D'}, {12, 'I'}, {13, 'T'}, {14, 'Z'}}, 7);
  add(12345, 7, "ghost", 'Z', "", 0, {}, 7);  // a zombie: no exe link
  add(30, 2, "kworker/0:1", 'I', "", 0x04208060);
  fs::create_directories(root / "self");  // not a process
  fs::create_directories(root / "sys");
  run_result r = run({"-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::uint16_t, listing_row> rows;
  std::string problem;
  ASSERT_TRUE(read_listing(r.out, rows, problem)) << problem;
  // Six rows also proves that "self" and "sys" were passed over.
  ASSERT_EQ(rows.size(), 6U);
  struct expected_row {
    std::uint16_t pid, ppid, mod;
    const char* name;
    unsigned children;
    int run, block, other;
  };
  // The third number is the session given to add(). Pid 7 has two children, 9 and 12345; pid 1 has
  // only 7, since 2 has parent 0.
  for (const expected_row& e :
       {expected_row{1, 0, 1, "init", 1, 0, 1, 0}, expected_row{2, 0, 0, "[kthreadd]", 1, 0, 1, 0},
        expected_row{7, 1, 7, "bash", 2, 0, 1, 0}, expected_row{9, 7, 7, "worker", 0, 1, 3, 2},
        expected_row{30, 2, 0, "[kworker/0:1]", 0, 0, 1, 0},
        expected_row{12345, 7, 7, "ghost", 0, 0, 0, 1}}) {
    const listing_row& row = rows[e.pid];
    EXPECT_EQ(std::make_tuple(row.ppid, row.mod_no, row.name, row.children),
              std::make_tuple(e.ppid, e.mod, std::string(e.name), e.children))
        << row.text;
    EXPECT_EQ(std::make_tuple(row.run, row.ready, row.block, row.other),
              std::make_tuple(e.run, 0, e.block, e.other))
        << row.text;
  }
  // Ascending ids, as -n keeps them.
  EXPECT_LT(r.out.find("0007  0001"), r.out.find("0009  0007"));
  // 30 is 001e and 12345 is 3039. Sorted as text, "12345" would come before "30", so this pair
  // shows that the order is numeric.
  EXPECT_LT(r.out.find("001e  0002"), r.out.find("3039  0007"));
  run_result paths = run({"-n", "-p"});
  // Slashes in the link's target are printed as backslashes, and the blank in the directory name
  // is kept.
  EXPECT_NE(paths.out.find(std::string(18, ' ') + "\\opt\\w x\\worker\r\n"), std::string::npos);
  EXPECT_NE(paths.out.find(std::string(18, ' ') + "\\sbin\\init\r\n"), std::string::npos);
}

// Files that cannot be read, or that hold less than a stat line, leave the
// process or thread out, or fall back to the command name; the snapshot
// stays whole and each row's tallies are the threads that were read.
TEST_F(fake_proc, unreadable_and_damaged_files_give_a_consistent_snapshot) {
  add(1, 0, "init", 'S', "/sbin/init");
  fs::path no_stat = add(3, 1, "nostat", 'S');
  fs::remove(no_stat / "stat");
  fs::create_directory(no_stat / "stat");  // reading it fails
  fs::path plain_exe = add(4, 1, "plainexe", 'R');
  write_file(plain_exe / "exe", "not a link");
  fs::create_directory_symlink(root / "gone-away", root / "5");  // vanished before it was read
  write_file(add(6, 1, "short", 'S') / "stat", "6 (short) S 1");
  write_file(add(7, 1, "junk", 'S') / "stat", "junk\n");
  write_file(add(8, 1, "noclose", 'S') / "stat", "8 (noclose S 1 8 8 0 -1 0\n");
  // Thread 10 is the only running one, so losing its stat file must leave Run 0 and Block 2, from
  // threads 9 and 11.
  fs::path lost_thread =
      add(9, 1, "threads", 'S', "/bin/threads", 0, {{9, 'S'}, {10, 'R'}, {11, 'S'}});
  fs::remove(lost_thread / "task" / "10" / "stat");
  // The stat line claims two threads, but there is nothing to read them from, so the process stays
  // listed with every tally at zero.
  fs::path no_task = add(12, 1, "notask", 'S', "/bin/notask", 0, {{12, 'S'}, {13, 'S'}});
  fs::remove_all(no_task / "task");
  std::string long_dir;
  // Each part adds 101 bytes, so the loop stops at 39 parts, 3939 bytes. With "/the-program" the
  // target is 3951 bytes, just under the 4096 that Linux allows for a path.
  while (long_dir.size() + 120 < 4000) {
    long_dir += "/" + std::string(100, 'd');
  }
  add(14, 1, "long", 'S', long_dir + "/the-program");

  run_result r = run({"-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::uint16_t, listing_row> rows;
  std::string problem;
  ASSERT_TRUE(read_listing(r.out, rows, problem)) << problem;
  std::vector<std::uint16_t> pids;
  for (const auto& [pid, row] : rows) {
    pids.push_back(pid);
  }
  // Pids 3, 5, 6, 7 and 8 are gone. The parent's child count further down is 4, not 9, because it
  // covers only the rows that remain.
  EXPECT_EQ(pids, (std::vector<std::uint16_t>{1, 4, 9, 12, 14}));
  EXPECT_EQ(rows[4].name, "plainexe");
  EXPECT_EQ(rows[4].run, 1);
  EXPECT_EQ(std::make_tuple(rows[9].run, rows[9].block, rows[9].other), std::make_tuple(0, 2, 0));
  EXPECT_EQ(std::make_tuple(rows[12].run, rows[12].block, rows[12].other),
            std::make_tuple(0, 0, 0));
  EXPECT_EQ(rows[14].name, "the-program");
  EXPECT_EQ(rows[1].children, 4U);

  run_result paths = run({"-n", "-p"});
  std::string shown = long_dir + "/the-program";
  std::replace(shown.begin(), shown.end(), '/', '\\');
  EXPECT_NE(paths.out.find(std::string(18, ' ') + shown + "\r\n"), std::string::npos);
}

// The ids stay far below the 16-bit limit, so room is all that can run out. The run must fail as a
// whole and not print a shortened list.
TEST_F(fake_proc, a_process_that_does_not_fit_fails_the_call) {
  for (long pid = 1; pid <= 1200; ++pid) {
    add(pid, 1, "p", 'S');
  }
  expect_trace_error(run({}));
}

// 65536 is the first id past the limit; cut to 16 bits it would turn into 0.
TEST_F(fake_proc, an_id_above_16_bits_fails_the_call) {
  add(1, 0, "init", 'S');
  add(65536, 1, "big", 'S');
  expect_trace_error(run({}));
}

// The process's own id fits, but its parent's does not. Cut to 16 bits, 70000 would become 4464
// and name an unrelated process.
TEST_F(fake_proc, a_parent_id_above_16_bits_fails_the_call) {
  add(1, 0, "init", 'S');
  add(5, 70000, "orphan", 'S');
  expect_trace_error(run({}));
}

TEST_F(fake_proc, an_unreadable_root_fails_the_call) {
  root /= "missing";
  expect_trace_error(run({}));
}

}  // namespace

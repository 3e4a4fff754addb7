// The live layer on a /proc laid out by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "affinity.h"
#include "listing_reader.h"
#include "program_runner.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

struct fake_thread {
  long tid;
  char state;
};

class fake_proc : public ::testing::Test {
 protected:
  temp_folder folder{"proc"};
  fs::path root = folder.path();

  static std::string stat_line(long pid, const std::string& command, char state, long ppid,
                               long session, unsigned long flags, std::size_t threads) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%ld (%s) %c %ld %ld %ld 0 -1 %lu 10 0 0 0 5 3 0 0 20 0 %zu 0 4242 1000 200\n",
                  pid, command.c_str(), state, ppid, pid, session, flags, threads);
    return line;
  }

  // The command name the kernel gives a program it starts: the base name
  // of its file, cut to 15 bytes.
  static std::string command_at_exec(const std::string& exe) {
    return exe.substr(exe.rfind('/') + 1, 15);
  }

  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A process directory; threads beyond the first go into task/.
  fs::path add(long pid, long ppid, const std::string& command, char state,
               const std::string& exe = "", unsigned long flags = 0,
               const std::vector<fake_thread>& threads = {}, long session = 0) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    std::size_t count = threads.empty() ? 1 : threads.size();
    write_file(dir / "stat", stat_line(pid, command, state, ppid, session, flags, count));
    if (!exe.empty()) {
      fs::create_symlink(exe, dir / "exe");
    }
    for (const fake_thread& t : threads) {
      fs::path task = dir / "task" / std::to_string(t.tid);
      fs::create_directories(task);
      write_file(task / "stat", stat_line(t.tid, command, t.state, ppid, session, flags, count));
    }
    return dir;
  }

  // The reader's own process, which a snapshot must hold.
  void set_self(long pid) {
    fs::remove(root / "self");
    fs::create_symlink(std::to_string(pid), root / "self");
  }

  run_result run(std::vector<std::string> args, const std::string& locale = "C") {
    return run_program(ZORVEL_FAKE_PROC_PROGRAM,
                       run_options{std::move(args),
                                   {{"ZORVEL_TEST_PROC_ROOT", root.string()}, {"LC_ALL", locale}}});
  }

  // The same run confined to one CPU, which scans with one worker.
  run_result run_serially(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", one_usable_cpu(), ZORVEL_FAKE_PROC_PROGRAM});
    return run_program(
        taskset_program,
        run_options{std::move(args), {{"ZORVEL_TEST_PROC_ROOT", root.string()}, {"LC_ALL", "C"}}});
  }

  void expect_trace_error(const run_result& r) {
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Unable to get trace information!\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
  }
};

TEST_F(fake_proc, processes_threads_and_names_are_read_as_ps_shows_them) {
  add(1, 0, "init", 'S', "/sbin/init", 0, {}, 1);
  add(2, 0, "kthreadd", 'S', "", 0x00208040);
  add(7, 1, "bash", 'S', "/usr/bin/bash", 0, {}, 7);
  add(9, 7, "worker", 'R', "/opt/w x/worker", 0,
      {{9, 'R'}, {10, 'S'}, {11, 'D'}, {12, 'I'}, {13, 'T'}, {14, 'Z'}}, 7);
  add(12345, 7, "ghost", 'Z', "", 0, {}, 7);  // a zombie: no exe link
  add(30, 2, "kworker/0:1", 'I', "", 0x04208060);
  set_self(7);
  fs::create_directories(root / "sys");
  run_result r = run({"-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::uint32_t, listing_row> rows = listing_rows(r.out);
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows.size(), 6U);
  struct expected_row {
    std::uint32_t pid, ppid, mod;
    const char* name;
    unsigned children;
    int run, block, other;
  };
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
  // Ascending ids, as -n keeps them, in decimal, right-aligned in the five
  // digits of the widest.
  EXPECT_LT(r.out.find("\n    7      1"), r.out.find("\n    9      7"));
  EXPECT_LT(r.out.find("\n   30      2"), r.out.find("\n12345      7"));
  run_result paths = run({"-n", "-p"});
  const std::string indent = '\n' + std::string(3 * (5 + 2), ' ');
  EXPECT_NE(paths.out.find(indent + "/opt/w x/worker\n"), std::string::npos) << paths.out;
  EXPECT_NE(paths.out.find(indent + "/sbin/init\n"), std::string::npos);
}

// Files that are gone, or that hold less than a stat line, leave the
// process or thread out, or fall back to the command name; the snapshot
// stays whole and each row's tallies are the threads that were read.
TEST_F(fake_proc, missing_and_damaged_files_give_a_consistent_snapshot) {
  add(1, 0, "init", 'S', "/sbin/init");
  fs::path no_stat = add(3, 1, "nostat", 'S');
  fs::remove(no_stat / "stat");  // the process ended
  write_file(add(5, 1, "empty", 'S') / "stat", "");
  fs::path plain_exe = add(4, 1, "plainexe", 'R');
  write_file(plain_exe / "exe", "not a link");
  fs::create_directory_symlink(root / "gone-away", root / "15");  // vanished before it was read
  write_file(add(6, 1, "short", 'S') / "stat", "6 (short) S 1");
  write_file(add(7, 1, "junk", 'S') / "stat", "junk\n");
  write_file(add(8, 1, "noclose", 'S') / "stat", "8 (noclose S 1 8 8 0 -1 0\n");
  fs::path lost_thread =
      add(9, 1, "threads", 'S', "/bin/threads", 0, {{9, 'S'}, {10, 'R'}, {11, 'S'}});
  fs::remove(lost_thread / "task" / "10" / "stat");
  fs::path no_task = add(12, 1, "notask", 'S', "/bin/notask", 0, {{12, 'S'}, {13, 'S'}});
  fs::remove_all(no_task / "task");
  std::string long_dir;
  while (long_dir.size() + 120 < 4000) {
    long_dir += "/" + std::string(100, 'd');
  }
  add(14, 1, "the-program", 'S', long_dir + "/the-program");
  set_self(1);

  run_result r = run({"-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::uint32_t, listing_row> rows = listing_rows(r.out);
  ASSERT_FALSE(rows.empty());
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, row] : rows) {
    pids.push_back(pid);
  }
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 4, 9, 14}));
  EXPECT_EQ(rows[4].name, "plainexe");
  EXPECT_EQ(rows[4].run, 1);
  EXPECT_EQ(std::make_tuple(rows[9].run, rows[9].block, rows[9].other), std::make_tuple(0, 2, 0));
  EXPECT_EQ(rows[14].name, "the-program");
  EXPECT_EQ(rows[1].children, 3U);

  run_result paths = run({"-n", "-p"});
  std::string shown = long_dir + "/the-program";
  EXPECT_NE(paths.out.find(std::string(18, ' ') + shown + "\n"), std::string::npos);
}

// A process is listed whole or not at all. One that ended after its stat
// was read is left out, whether its task folder is gone, holds no thread
// any more, or holds threads whose stats are all gone; one of whose
// threads only some ended keeps the others. Task lists of 3 threads are
// read by the worker that reads the process, lists of 300 are shared out
// among the workers where there are more than one: the serial run reads
// both alone.
TEST_F(fake_proc, a_process_that_ended_while_it_was_read_is_left_out_not_listed_without_threads) {
  add(1, 0, "init", 'S', "/sbin/init");
  struct kept_row {
    std::uint32_t pid;
    int run, block;
  };
  std::vector<kept_row> kept = {{1, 0, 1}};
  for (long count : {3L, 300L}) {
    long first = count == 3 ? 10 : 1000;  // the pids of this size's cases
    auto threads_from = [count](long pid) {
      std::vector<fake_thread> threads;
      for (long k = 0; k < count; ++k) {
        threads.push_back({pid * 1000 + k, k == 0 ? 'R' : 'S'});
      }
      return threads;
    };
    auto add_threaded = [&](long pid) {
      return add(pid, 1, "threads", 'S', "/bin/threads", 0, threads_from(pid));
    };
    fs::remove_all(add_threaded(first) / "task");  // ended between its stat and its task list
    for (const fs::directory_entry& thread :
         fs::directory_iterator(add_threaded(first + 1) / "task")) {
      fs::remove_all(thread.path());  // its task list is empty
    }
    for (const fs::directory_entry& thread :
         fs::directory_iterator(add_threaded(first + 2) / "task")) {
      fs::remove(thread.path() / "stat");  // every thread ended after the list was read
    }
    fs::path partly = add_threaded(first + 3);
    fs::remove(partly / "task" / std::to_string((first + 3) * 1000) / "stat");  // the running one
    fs::remove(partly / "task" / std::to_string((first + 3) * 1000 + 1) / "stat");
    kept.push_back({static_cast<std::uint32_t>(first + 3), 0, static_cast<int>(count) - 2});
  }
  set_self(1);
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "one worker" : "workers as the CPUs allow");
    run_result r = serial ? run_serially({"-n"}) : run({"-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::uint32_t, listing_row> rows = listing_rows(r.out);
    ASSERT_EQ(rows.size(), kept.size()) << r.out;
    for (const kept_row& k : kept) {
      ASSERT_EQ(rows.count(k.pid), 1U) << r.out;
      EXPECT_EQ(std::make_tuple(rows[k.pid].run, rows[k.pid].block, rows[k.pid].other),
                std::make_tuple(k.run, k.block, 0))
          << rows[k.pid].text;
    }
    EXPECT_EQ(rows[1].children, 2U);
  }
}

// A read that fails for any reason but an ending says nothing of the
// process: the run ends with the trace error and the file and reason,
// never a listing without it.
// Process 9 has two threads; process 20 has 300, a task list that the
// workers share where they are more than one.
struct failing_read_case {
  const char* what;
  long pid;  // the process whose file fails
  void (*damage)(const fs::path& process);
  const char* file;  // below the process's folder
  const char* reason;
};

void PrintTo(const failing_read_case& c, std::ostream* out) {
  *out << c.what;
}

class failing_reads : public fake_proc, public ::testing::WithParamInterface<failing_read_case> {};

TEST_P(failing_reads, end_the_run_with_the_file_and_the_reason) {
  const failing_read_case& c = GetParam();
  add(1, 0, "init", 'S', "/sbin/init");
  add(9, 1, "threads", 'S', "/bin/threads", 0, {{9, 'S'}, {10, 'R'}});
  std::vector<fake_thread> many;
  for (long tid = 20; tid < 320; ++tid) {
    many.push_back({tid, 'S'});
  }
  add(20, 1, "many", 'S', "/bin/many", 0, many);
  add(400, 1, "after", 'S', "/bin/after");
  set_self(1);
  c.damage(root / std::to_string(c.pid));
  run_result r = run({"-n"});
  expect_trace_error(r);
  std::string cause = "reading " + root.string() + "/" + std::to_string(c.pid) + c.file +
                      " failed: " + c.reason + "\n";
  EXPECT_TRUE(r.err.ends_with("Error: Unable to get trace information!\n" + cause)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    fake_proc, failing_reads,
    ::testing::Values(failing_read_case{"stat_is_a_folder", 9,
                                        [](const fs::path& process) {
                                          fs::remove(process / "stat");
                                          fs::create_directory(process / "stat");
                                        },
                                        "/stat", "Is a directory"},
                      failing_read_case{"a_threads_stat_is_a_folder", 9,
                                        [](const fs::path& process) {
                                          fs::remove(process / "task" / "10" / "stat");
                                          fs::create_directory(process / "task" / "10" / "stat");
                                        },
                                        "/task/10/stat", "Is a directory"},
                      failing_read_case{"a_shared_threads_stat_is_a_folder", 20,
                                        [](const fs::path& process) {
                                          fs::remove(process / "task" / "200" / "stat");
                                          fs::create_directory(process / "task" / "200" / "stat");
                                        },
                                        "/task/200/stat", "Is a directory"},
                      failing_read_case{"task_is_a_file", 9,
                                        [](const fs::path& process) {
                                          fs::remove_all(process / "task");
                                          std::ofstream(process / "task") << "no folder";
                                        },
                                        "/task", "Not a directory"},
                      failing_read_case{"the_folder_is_a_file", 9,
                                        [](const fs::path& process) {
                                          fs::remove_all(process);
                                          std::ofstream(process) << "no folder";
                                        },
                                        "", "Not a directory"}),
    [](const ::testing::TestParamInfo<failing_read_case>& info) { return info.param.what; });

TEST_F(fake_proc, a_name_is_what_follows_the_last_slash_and_a_command_name_stays_whole) {
  add(1, 0, "init", 'S', "/sbin/init");
  add(2, 0, "cpuhp/0", 'S', "", 0x00208040);
  add(3, 1, "back\\slash", 'S', "/opt/back\\slash");
  add(4, 1, "a/b", 'Z');  // no exe link: the command name, slash and all
  set_self(1);
  std::map<std::uint32_t, listing_row> rows = listing_rows(run({"-n"}).out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[2].name, "[cpuhp/0]");
  EXPECT_EQ(rows[3].name, "back\\slash");
  EXPECT_EQ(rows[4].name, "a/b");
  run_result paths = run({"-n", "-p"});
  const std::string indent(18, ' ');
  for (const char* path : {"[cpuhp/0]", "a/b"}) {
    EXPECT_NE(paths.out.find('\n' + indent + path + '\n'), std::string::npos) << path;
  }
}

// A process is named as ps names it: by its file's base name where the
// command name was cut from that, otherwise by the command name; -p shows
// the real program. Byte for byte.
TEST_F(fake_proc, a_name_is_the_files_base_name_only_where_the_command_name_came_from_it) {
  add(1, 0, "systemd", 'S', "/usr/lib/systemd/systemd", 0, {}, 1);
  add(2, 0, "kthreadd", 'S', "", 0x00208040);
  add(3, 2, "kworker/0:1", 'I', "", 0x04208060);
  // Cut to 15 bytes by the kernel: the base name whole.
  add(0x100, 1, "zorvel_live_fam", 'S', "/opt/zorvel/zorvel_live_family", 0, {}, 1);
  // A file removed while it runs: the base name without the kernel's mark.
  add(0x101, 1, "memfd:sealed-a9", 'S', "/memfd:sealed-a9aca18e76d8 (deleted)", 0, {}, 1);
  add(0x102, 1, "gone-sleeper", 'S', "/tmp/gone-sleeper (deleted)", 0, {}, 1);
  // A script, a program started through a symlink, one that renamed
  // itself: the command name.
  add(0x103, 1, "myworker.py", 'S', "/usr/bin/python3.11", 0, {}, 1);
  add(0x104, 1, "sh", 'S', "/usr/bin/dash", 0, {}, 1);
  add(0x105, 1, "(sd-pam)", 'S', "/usr/lib/systemd/systemd", 0, {}, 1);
  add(0x106, 0x104, "sh", 'S', "/usr/bin/dash (deleted)", 0, {}, 1);
  // Not the file's base name, though it begins it or is as long as a cut.
  add(0x107, 1, "python3", 'S', "/usr/bin/python3.11", 0, {}, 1);
  add(0x108, 1, "zorvel_live_fax", 'S', "/opt/zorvel/zorvel_live_family", 0, {}, 1);
  add(0x109, 1, "ghost", 'Z', "", 0, {}, 1);  // a zombie: no exe link
  set_self(0x100);
  run_result r = run({"-t", "-p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected("command-names-tp.ascii.out"));
}

TEST_F(fake_proc, any_number_of_processes_is_listed) {
  for (long pid = 1; pid <= 3000; ++pid) {
    add(pid, pid == 1 ? 0 : 1, "p", 'S');
  }
  set_self(2999);
  run_result r = run({"-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::uint32_t, listing_row> rows = listing_rows(r.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.size(), 3000U);
  EXPECT_EQ(rows[1].children, 2999U);
}

// Workers take the processes in chunks and share the threads of a large
// task list; the output is still byte for byte that of one worker.
class parallel_scan_of_fake_proc : public fake_proc {};

TEST_F(parallel_scan_of_fake_proc, gives_the_bytes_of_a_serial_one) {
  if (usable_cpu_count() < 2) {
    ZORVEL_SKIP_WITHOUT("one CPU: every scan is serial");
  }
  const char states[] = "RSDITZ";
  add(1, 0, "init", 'S', "/sbin/init", 0, {}, 1);
  add(2, 0, "kthreadd", 'S', "", 0x00208040);
  for (long pid = 3; pid < 40; ++pid) {
    add(pid, 2, std::string("kworker/").append(std::to_string(pid)), 'I', "", 0x04208060);
  }
  std::vector<fake_thread> many;
  for (long tid = 5000; tid < 10000; ++tid) {
    many.push_back({tid, states[tid % 6]});
  }
  add(5000, 1, "server", 'S', "/usr/sbin/server", 0, many, 1);
  for (long pid = 40; pid < 10039; ++pid) {
    if (pid == 5000) {
      continue;
    }
    std::string name = std::string("p").append(std::to_string(pid % 97));
    std::vector<fake_thread> threads;
    if (pid % 101 == 0) {
      for (long k = 0; k < (pid == 707 ? 300 : 3); ++k) {
        threads.push_back({pid * 1000 + k, states[k % 6]});
      }
    }
    add(pid, pid % 7 == 0 ? 1 : pid - 1, name, states[pid % 6],
        pid % 13 == 0 ? "" : std::string("/opt/bin/").append(name), 0, threads,
        pid % 7 == 0 ? pid : 1);
  }
  set_self(9999);
  run_result parallel = run({"-n", "-p", "-t"});
  run_result serial = run_serially({"-n", "-p", "-t"});
  ASSERT_EQ(parallel.status, 0) << parallel.err;
  ASSERT_EQ(serial.status, 0) << serial.err;
  EXPECT_TRUE(parallel.out == serial.out) << "the outputs differ";
  std::map<std::uint32_t, listing_row> rows = listing_rows(run({"-n"}).out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.size(), 10038U);
  // Its tallies pass 999 and push the columns right: the row's last
  // three numbers are Run, Block and Other (Ready is blank). Of tids 5000
  // to 9999, 833 have each state but D and I, which have 834.
  std::istringstream server(rows[5000].text.substr(rows[5000].text.find("server") + 6));
  int children = 0;
  int run = 0;
  int block = 0;
  int other = 0;
  server >> children >> run >> block >> other;
  EXPECT_EQ(std::make_tuple(run, block, other), std::make_tuple(833, 833 + 834 + 834, 833 + 833))
      << rows[5000].text;
  EXPECT_EQ(rows[707].run + rows[707].block + rows[707].other, 300);
}

// The id columns widen to the digits of the widest id, up to the ten of
// the largest 32-bit value, each id right-aligned in them, and everything
// right of them moves with them; byte for byte.
struct wide_case {
  const char* expected_file;
  const char* locale;
  long shell;
  long child;
  long session;
};

void PrintTo(const wide_case& c, std::ostream* out) {
  *out << c.expected_file;
}

// A case's name: its expected file's, each character that a test's name
// cannot hold as _.
std::string name_of_file(const char* expected_file) {
  std::string name = expected_file;
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
  return name;
}

class wide_ids : public fake_proc, public ::testing::WithParamInterface<wide_case> {};

TEST_P(wide_ids, widen_the_columns_and_keep_the_rows_aligned) {
  const wide_case& c = GetParam();
  add(1, 0, "systemd", 'S', "/usr/lib/systemd/systemd", 0, {}, 1);
  add(2, 0, "kthreadd", 'S', "", 0x00208040);
  add(40, 2, "kworker/0:1", 'I', "", 0x04208060);
  add(c.shell, 1, "bash", 'S', "/usr/bin/bash", 0, {}, c.session);
  add(c.child, c.shell, "sleep", 'S', "/usr/bin/sleep", 0,
      {{c.child, 'S'}, {c.child + 1, 'R'}, {c.child + 2, 'T'}}, c.session);
  set_self(c.shell);
  run_result r = run({"-t", "-p"}, c.locale);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected(c.expected_file));
}

INSTANTIATE_TEST_SUITE_P(
    fake_proc, wide_ids,
    ::testing::Values(wide_case{"wide-5-tp.utf8.out", "C.UTF-8", 71075, 71072, 71075},
                      wide_case{"wide-6-tp.ascii.out", "C", 999999, 999996, 999999},
                      wide_case{"wide-8-tp.utf8.out", "C.UTF-8", 12345678, 12345670, 87654321},
                      wide_case{"wide-10-tp.utf8.out", "C.UTF-8", 0xffffffffL, 0xfffffff0L,
                                0x80000000L}),
    [](const ::testing::TestParamInfo<wide_case>& info) {
      return name_of_file(info.param.expected_file);
    });

// Names reach the terminal only as printable characters of the locale,
// and the name column counts display columns; byte for byte.
struct locale_case {
  const char* locale;
  const char* expected_file;
};

void PrintTo(const locale_case& c, std::ostream* out) {
  *out << c.locale << ": " << c.expected_file;
}

class names_in_locale : public fake_proc, public ::testing::WithParamInterface<locale_case> {};

TEST_P(names_in_locale, are_printable_and_cut_at_25_columns) {
  add(1, 0, "init", 'S', "/sbin/init");
  auto add_program = [this](long pid, const std::string& exe) {
    add(pid, 1, command_at_exec(exe), 'S', exe);
  };
  add_program(5,
              "/opt/c1/a\xc2\x9b"
              "2Jb");                  // a C1 control, CSI
  add_program(6, "/opt/x\xe5\xff y");  // invalid UTF-8
  add_program(7, "/opt/\u65e5\u672c\u8a9e\u306e\u30d7\u30ed\u30b0\u30e9\u30e0\u3067\u3059");
  add_program(8, "/opt/" + std::string(24, 'e') + "\u65e5x");  // straddles column 25
  add_program(
      9, "/opt/\u00f1and\u00fa_\u00f1and\u00fa_\u00f1and\u00fa_\u00f1and\u00fa_\u00f1and\u00fa");
  add(10, 1, "x\x9by", 'Z');  // a bare 0x9B command name
  add(11, 1, "a\x1b[2Jb", 'Z');
  add_program(12, "/opt/\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80!");  // overlong, surrogate, too high
  set_self(1);
  run_result r = run({"-p", "-t"}, GetParam().locale);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected(GetParam().expected_file));
}

INSTANTIATE_TEST_SUITE_P(fake_proc, names_in_locale,
                         ::testing::Values(locale_case{"C.UTF-8", "names-pt.utf8.out"},
                                           locale_case{"C", "names-pt.ascii.out"}),
                         [](const ::testing::TestParamInfo<locale_case>& info) {
                           return name_of_file(info.param.expected_file);
                         });

TEST_F(fake_proc, a_snapshot_without_the_reader_itself_fails_the_call) {
  add(1, 0, "init", 'S');
  expect_trace_error(run({}));  // no self link: not a procfs
  set_self(99);
  expect_trace_error(run({"-t"}));  // a procfs of another system
  fs::remove(root / "self");
  fs::create_directory(root / "self");
  expect_trace_error(run({}));
}

// A fake /proc's file may be a pipe that nobody writes: opening it must
// not wait for a writer. The scan's estimate reads loadavg before any
// worker starts, the listing's pass reads each stat, and a choosing scan
// (a PID operand) reads the stats alone first. A pipe where a stat should
// be is a process with nothing in its stat, left out.
TEST_F(fake_proc, a_pipe_in_place_of_a_file_is_read_as_empty_without_waiting) {
  struct pipe_case {
    const char* pipe;
    std::vector<std::string> args;
    std::set<std::uint32_t> listed;
  };
  for (const pipe_case& c :
       {pipe_case{"loadavg", {"-n"}, {1, 3, 4}}, pipe_case{"3/stat", {"-n"}, {1, 4}},
        pipe_case{"3/stat", {"-n", "1", "4"}, {1, 4}},
        pipe_case{"loadavg", {"-n", "1", "4"}, {1, 3, 4}}}) {
    fs::remove_all(root);
    fs::create_directories(root);
    add(1, 0, "init", 'S', "/sbin/init");
    add(3, 1, "piped", 'S');
    add(4, 1, "plain", 'S');
    set_self(1);
    fs::remove(root / c.pipe);
    ASSERT_EQ(mkfifo((root / c.pipe).c_str(), 0644), 0) << c.pipe;
    std::vector<std::string> args{"20", ZORVEL_FAKE_PROC_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r =
        run_program("/usr/bin/timeout",
                    run_options{args, {{"ZORVEL_TEST_PROC_ROOT", root.string()}, {"LC_ALL", "C"}}});
    ASSERT_EQ(r.status, 0) << c.pipe << ": " << r.err;
    std::set<std::uint32_t> listed;
    for (const auto& [pid, row] : listing_rows(r.out)) {
      listed.insert(pid);
    }
    EXPECT_EQ(listed, c.listed) << c.pipe;
  }
}

TEST_F(fake_proc, an_empty_or_unreadable_root_fails_the_call) {
  expect_trace_error(run({"-t"}));
  fs::path empty = root;
  root /= "missing";
  expect_trace_error(run({}));
  root = empty;  // for TearDown
}

// ---- Wide counts --------------------------------------------------------
// The Chld column widens to its widest count and the four thread columns
// to their widest tally, and everything right of a widened column moves:
// the titles, the dashes, the Threads bracket and the rest of each row.
// Byte for byte.
struct wide_count_case {
  const char* expected_file;
  const char* locale;
  std::vector<std::string> args;
  long first_child;  // process 1's children from here on
  long children;
};

void PrintTo(const wide_count_case& c, std::ostream* out) {
  *out << c.expected_file;
}

class wide_counts : public fake_proc, public ::testing::WithParamInterface<wide_count_case> {};

TEST_P(wide_counts, widen_their_columns_and_keep_the_rows_aligned) {
  const wide_count_case& c = GetParam();
  add(1, 0, "init", 'S', "/sbin/init", 0, {}, 1);
  for (long k = 0; k < c.children; ++k) {
    long pid = c.first_child + k;
    add(pid, 1, "child", 'S', "/usr/bin/child", 0, {}, pid);
  }
  // One process with a tally of 50,000 blocked threads, two running ones
  // and one of another state. Each task entry is a link to one thread
  // directory per state, which the reader follows as it would a thread's.
  long busy = c.first_child + c.children;
  fs::path dir = add(busy, 1, "busy", 'S', "/usr/bin/busy", 0, {}, busy);
  write_file(dir / "stat", stat_line(busy, "busy", 'S', 1, busy, 0, 50003));
  fs::create_directories(dir / "task");
  long tid = busy;
  for (const auto& [state, count] : {std::pair{'S', 50000}, std::pair{'R', 2}, std::pair{'T', 1}}) {
    fs::path thread = root / (std::string("thread-") + state);
    fs::create_directories(thread);
    write_file(thread / "stat", stat_line(busy, "busy", state, 1, busy, 0, 50003));
    for (int k = 0; k < count; ++k) {
      fs::create_directory_symlink(thread, dir / "task" / std::to_string(tid++));
    }
  }
  set_self(busy);
  run_result r = run(c.args, c.locale);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected(c.expected_file));
}

INSTANTIATE_TEST_SUITE_P(fake_proc, wide_counts,
                         ::testing::Values(
                             // 1,000 children of process 1 and a tally of 50,000: Chld 4 wide,
                             // each tally 5.
                             wide_count_case{"wide-counts.utf8.out", "C.UTF-8", {}, 2, 999},
                             // The tally alone, with 5-digit ids: the two shifts add up.
                             wide_count_case{
                                 "wide-tally-tp.ascii.out", "C", {"-t", "-p"}, 0x10000, 3}),
                         [](const ::testing::TestParamInfo<wide_count_case>& info) {
                           return name_of_file(info.param.expected_file);
                         });

// A selection reads the names, threads and command lines only of the
// processes it shows. Processes 20 and 21 are never shown here, and each
// of their task lists and command lines fails any run that reads it (a
// file where a folder is, a folder where a file is): the run that shows
// everything proves it. Chld still counts them.
TEST_F(fake_proc, a_selection_reads_only_what_it_shows) {
  add(1, 0, "init", 'S', "/sbin/init", 0, {}, 1);
  add(7, 1, "bash", 'S', "/usr/bin/bash", 0, {}, 7);
  add(9, 7, "worker", 'R', "/opt/worker", 0, {{9, 'R'}, {10, 'S'}}, 7);
  add(11, 9, "sleep", 'S', "/usr/bin/sleep", 0, {}, 7);
  for (long pid : {1L, 7L}) {
    write_file(root / std::to_string(pid) / "cmdline", std::string("sh", 3));
  }
  for (long pid : {9L, 11L}) {
    write_file(root / std::to_string(pid) / "cmdline", std::string("sleep\0009", 8));
    ASSERT_EQ(chown((root / std::to_string(pid)).c_str(), 4242, 4242), 0);
  }
  for (long pid : {20L, 21L}) {
    fs::path hidden = add(pid, pid == 20 ? 1 : 20, "hidden", 'S', "/usr/bin/hidden", 0,
                          {{pid * 100, 'S'}, {pid * 100 + 1, 'S'}});
    fs::remove_all(hidden / "task");
    write_file(hidden / "task", "no folder");
    fs::create_directory(hidden / "cmdline");
  }
  set_self(7);
  run_result everything = run({"-a"});
  EXPECT_EQ(everything.status, 1);
  EXPECT_TRUE(
      everything.err.ends_with("reading " + root.string() + "/20/task failed: Not a directory\n"))
      << everything.err;

  struct read_case {
    std::vector<std::string> words;
    std::vector<std::uint32_t> rows;
  };
  for (const read_case& c :
       {read_case{{"-a", "9"}, {9, 11}}, read_case{{"-a", "-t", "-p", "11", "9"}, {9, 11}},
        read_case{{"-a", "-u", "4242"}, {9, 11}},
        read_case{{"-a", "-s", "-t", "11"}, {1, 7, 9, 11}},
        read_case{{"-a", "-k", "-u", "4242", "7"}, {7, 9, 11}}}) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    run_result r = run(c.words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The rows without the lines under them, which start at the name's
    // column.
    std::string rows_alone;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(std::string(18, ' ') + "/") &&
          !line.starts_with(std::string(18, ' ') + "sleep 9") &&
          !line.starts_with(std::string(18, ' ') + "sh")) {
        rows_alone += line + "\n";
      }
    }
    std::map<std::uint32_t, listing_row> rows = listing_rows(rows_alone);
    std::vector<std::uint32_t> pids;
    for (const auto& [pid, row] : rows) {
      pids.push_back(pid);
    }
    EXPECT_EQ(pids, c.rows) << r.out;
    EXPECT_EQ(std::make_tuple(rows[9].run, rows[9].block, rows[9].children),
              std::make_tuple(1, 1, 1U))
        << r.out;
    if (rows.count(1) != 0) {
      EXPECT_EQ(rows[1].children, 2U) << r.out;
    }
    const std::string path_line =
        c.words[1] == "-t" ? std::string(18, ' ') + "/opt/worker\n" : std::string();
    EXPECT_NE(r.out.find("  worker                       1      1           1\n" + path_line +
                         std::string(18, ' ') + "sleep 9\n"),
              std::string::npos)
        << r.out;
  }
}

// Under strace, a selection that leaves process 20 out opens or reads
// nothing of its but its folder and its stat: not its exe link, its task
// list, a thread's stat or its command line, all of which a run that
// shows it reads; and only -a reads a command line.
TEST_F(fake_proc, a_hidden_process_has_only_its_stat_read) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  add(1, 0, "init", 'S', "/sbin/init", 0, {}, 1);
  add(7, 1, "bash", 'S', "/usr/bin/bash", 0, {{7, 'S'}, {8, 'S'}}, 7);
  add(20, 1, "hidden", 'S', "/usr/bin/hidden", 0, {{20, 'S'}, {21, 'R'}});
  for (long pid : {1L, 7L, 20L}) {
    write_file(root / std::to_string(pid) / "cmdline", std::string("sleep", 6));
  }
  set_self(7);
  temp_folder folder("trace");
  std::string log = (folder.path() / "trace").string();
  // The files below `pid`'s folder that the log opens or reads, but its
  // stat: strace -y names the folder a call starts from.
  auto read_below = [&](long pid) {
    std::string folder_of = root.string() + "/" + std::to_string(pid);
    std::set<std::string> found;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      std::size_t at = line.find(folder_of + ">, \"");
      if (at != std::string::npos) {
        std::size_t name = at + folder_of.size() + 4;
        std::string file = line.substr(name, line.find('"', name) - name);
        if (file != "stat") {
          found.insert(file);
        }
      }
    }
    return found;
  };
  const std::set<std::string> whole = {"exe", "task", "cmdline"};
  struct traced_case {
    std::vector<std::string> words;
    std::set<std::string> of_7;
    std::set<std::string> of_20;
  };
  const std::set<std::string> listed = {"exe", "task"};
  for (const traced_case& c :
       {traced_case{{"-a", "-t"}, whole, whole}, traced_case{{"-a", "-t", "7"}, whole, {}},
        // -u reads owners, never a command line
        traced_case{{"-t", "-u", "0"}, listed, listed},
        traced_case{{"-t", "-u", "0", "7"}, listed, listed},
        traced_case{{"-t", "-u", "4242", "7"}, listed, {}}}) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::vector<std::string> args = {
        "-f", "-y", "-o", log, "-e", "trace=openat,readlinkat", ZORVEL_FAKE_PROC_PROGRAM};
    args.insert(args.end(), c.words.begin(), c.words.end());
    environment env = path_without_leak_check;
    env.emplace_back("ZORVEL_TEST_PROC_ROOT", root.string());
    run_result r = run_program(strace, run_options{args, env});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_below(7), c.of_7) << read_file(log);
    EXPECT_EQ(read_below(20), c.of_20) << read_file(log);
  }
}

// -k leaves out the processes that the kernel's flag in their stat marks
// as its own (PF_KTHREAD, 0x00200000), whatever their names, and keeps
// their user-mode children, which head trees of their own; a process
// named in brackets without the flag stays.
TEST_F(fake_proc, without_kernel_threads_is_by_the_kernels_flag) {
  add(1, 0, "init", 'S', "/sbin/init", 0x00400100, {}, 1);
  add(2, 0, "kthreadd", 'S', "", 0x00208040);
  add(3, 2, "kworker/0:1", 'I', "", 0x04208060);
  add(30, 2, "modprobe", 'S', "/usr/sbin/modprobe", 0x00400140);
  add(31, 30, "[fake]", 'S', "", 0x00400000);
  add(7, 1, "bash", 'S', "/usr/bin/bash", 0, {}, 7);
  for (long pid : {1L, 30L, 31L, 7L}) {
    write_file(root / std::to_string(pid) / "cmdline", std::string("sh", 3));
  }
  set_self(7);
  const std::string header =
      "                                                   +------ Threads ------+\n"
      " PID  PPID  Mod#  Process Name               Chld  Run   Ready Block Other\n"
      "----  ----  ----  -------------------------  ----  ----- ----- ----- -----\n";
  const std::string init_row =
      "   1     0     1  init                         1                  1\n";
  const std::string bash_row =
      "   7     1     7  bash                         0                  1\n";
  const std::string modprobe_row =
      "  30     2     0  modprobe                     1                  1\n";
  const std::string fake_row =
      "  31    30     0  [fake]                       0                  1\n";
  struct kernel_case {
    std::vector<std::string> words;
    std::string out;
  };
  for (const kernel_case& c : {
           kernel_case{{"-k", "-n", "-t"},
                       header + init_row + bash_row + modprobe_row + fake_row +
                           "\n\nPID 1\n `--- bash (PID=7)\n\n\nPID 30\n `--- [fake] (PID=31)\n"},
           kernel_case{{"-k", "-n", "2"}, header + modprobe_row + fake_row},
           kernel_case{{"-k", "-s", "-n", "-t", "31"},
                       header + modprobe_row + fake_row + "\n\nPID 30\n `--- [fake] (PID=31)\n"},
           kernel_case{{"-k", "-n", "-u", "0", "3"},
                       header + init_row + bash_row + modprobe_row + fake_row},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    run_result r = run(c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
  run_result all = run({"-n", "2"});
  std::map<std::uint32_t, listing_row> rows = listing_rows(all.out);
  EXPECT_EQ(rows.size(), 4U) << all.out;
  EXPECT_EQ(rows[2].name, "[kthreadd]");
  EXPECT_EQ(rows[3].name, "[kworker/0:1]");
}

}  // namespace

// The live program against the kernel's own account, as ps reports it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "listing_reader.h"
#include "program_runner.h"
#include "skips.h"

using namespace test_support;

namespace {

const environment plain_path = {{"PATH", "/usr/bin:/bin"}};

run_result run_live(std::vector<std::string> args) {
  return run_program(ZORVEL_LIVE_PROGRAM, run_options{std::move(args), {}});
}

std::map<std::uint32_t, listing_row> live_rows(const std::vector<std::string>& args) {
  run_result r = run_live(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return listing_rows(r.out);
}

// pid -> ppid, for every process ps lists.
std::map<long, long> ps_parents() {
  run_result r = run_program("/usr/bin/ps", run_options{{"-e", "-o", "pid=,ppid="}, plain_path});
  std::map<long, long> parents;
  std::istringstream lines(r.out);
  long pid = 0;
  long ppid = 0;
  while (lines >> pid >> ppid) {
    parents[pid] = ppid;
  }
  return parents;
}

struct ps_process {
  long ppid = 0;
  long sid = 0;
  std::string command;
  int run = 0;
  int block = 0;
  int other = 0;
};

// Each process's threads as ps counts them, split by state.
std::map<long, ps_process> ps_threads(const std::vector<pid_t>& pids) {
  std::string list;
  for (pid_t pid : pids) {
    if (!list.empty()) {
      list += ',';
    }
    list += std::to_string(pid);
  }
  run_result r =
      run_program("/usr/bin/ps",
                  run_options{{"-L", "-o", "pid=,ppid=,sid=,stat=,comm=", "-p", list}, plain_path});
  std::map<long, ps_process> processes;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long pid = 0;
    ps_process p;
    std::string stat;
    fields >> pid >> p.ppid >> p.sid >> stat >> p.command;
    ps_process& total = processes[pid];
    total.ppid = p.ppid;
    total.sid = p.sid;
    total.command = p.command;
    char state = stat.empty() ? '?' : stat[0];
    if (state == 'R') {
      ++total.run;
    } else if (state == 'S' || state == 'D' || state == 'I') {
      ++total.block;
    } else {
      ++total.other;
    }
  }
  return processes;
}

// Whether `ready` came to hold within a minute: a loaded machine may take
// seconds where an idle one takes milliseconds.
bool wait_until(const std::function<bool()>& ready) {
  for (int tries = 0; tries < 6000; ++tries) {
    if (ready()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The state letter of each of the process's threads.
std::string thread_states(pid_t pid) {
  std::error_code error;
  std::string states;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    states += process_state(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return states;
}

// The ids the family program reports: its parent, then the sleeper with
// three threads, the stopped child and the spinning one; 0 where it said
// less.
struct family_pids {
  pid_t parent = 0;
  pid_t sleeper = 0;
  pid_t stopped = 0;
  pid_t spinner = 0;
};

family_pids family_ids(child_process& family) {
  std::istringstream ids(family.read_line());
  family_pids pids;
  ids >> pids.parent >> pids.sleeper >> pids.stopped >> pids.spinner;
  return pids;
}

// Whether the family reached the states it keeps: the parent asleep on
// its standard input, which it reads only after it printed the ids, and
// its children as family_ids() lists them. A listing or ps taken before
// then could count a thread that has yet to get to its sleep as running.
bool family_settled(const family_pids& family) {
  return wait_until([&family] {
    return process_state(family.parent) == 'S' && thread_states(family.sleeper) == "SSS" &&
           process_state(family.stopped) == 'T' && process_state(family.spinner) == 'R';
  });
}

TEST(live, rows_of_a_known_family_agree_with_the_kernel) {
  child_process family({ZORVEL_FAMILY_PROGRAM});
  family_pids ids = family_ids(family);
  auto [parent, sleeper, stopped, spinner] = ids;
  ASSERT_GT(spinner, 0);
  ASSERT_TRUE(family_settled(ids));

  std::map<long, long> before = ps_parents();
  std::map<std::uint32_t, listing_row> rows = live_rows({"-n"});
  std::map<long, long> after = ps_parents();
  std::map<long, ps_process> kernel = ps_threads({parent, sleeper, stopped, spinner});

  std::string base_name = std::filesystem::path(ZORVEL_FAMILY_PROGRAM).filename().string();
  struct expectation {
    pid_t pid;
    unsigned children;
    int run, block, other;
  };
  for (const expectation& e :
       {expectation{parent, 3, 0, 1, 0}, expectation{sleeper, 0, 0, 3, 0},
        expectation{stopped, 0, 0, 0, 1}, expectation{spinner, 0, 1, 0, 0}}) {
    SCOPED_TRACE("pid " + std::to_string(e.pid));
    ASSERT_EQ(rows.count(static_cast<std::uint32_t>(e.pid)), 1U);
    const listing_row& row = rows[static_cast<std::uint32_t>(e.pid)];
    const ps_process& ps = kernel[e.pid];
    EXPECT_EQ(row.ppid, ps.ppid);
    EXPECT_EQ(row.mod_no, ps.sid);
    EXPECT_EQ(row.name, base_name);
    // ps shows the command name, which the kernel cuts to 15 bytes.
    EXPECT_EQ(row.name.rfind(ps.command, 0), 0U) << "ps names it " << ps.command;
    EXPECT_EQ(row.children, e.children);
    EXPECT_EQ(row.ready, 0);
    EXPECT_EQ(row.run + row.block + row.other, ps.run + ps.block + ps.other);
    EXPECT_EQ(std::make_tuple(row.run, row.block, row.other),
              std::make_tuple(ps.run, ps.block, ps.other));
    EXPECT_EQ(std::make_tuple(row.run, row.block, row.other),
              std::make_tuple(e.run, e.block, e.other));
  }
  EXPECT_EQ(rows[static_cast<std::uint32_t>(parent)].ppid, getpid());

  int compared = 0;
  for (const auto& [pid, ppid] : before) {
    auto later = after.find(pid);
    if (later == after.end() || later->second != ppid) {
      continue;
    }
    ASSERT_EQ(rows.count(static_cast<std::uint32_t>(pid)), 1U) << "pid " << pid;
    EXPECT_EQ(rows[static_cast<std::uint32_t>(pid)].ppid, ppid) << "pid " << pid;
    ++compared;
  }
  EXPECT_GE(compared, 5);  // the family and this test, on any machine
  EXPECT_EQ(family.finish(), 0);
}

// What ps says of the process that `id` names, handed over as the text it
// is: "pid ppid sid state comm" after kill -0 (the shell's own) reached it,
// or "" when either refused it.
std::string ps_of_printed_id(const std::string& id) {
  run_result r = run_program(
      "/bin/bash",
      run_options{
          {"-c", "kill -0 \"$1\" && ps -o pid=,ppid=,sid=,state=,comm= -p \"$1\"", "bash", id},
          plain_path});
  std::istringstream fields(r.out);
  std::string answer;
  for (std::string field; fields >> field;) {
    answer += (answer.empty() ? "" : " ") + field;
  }
  return r.status == 0 ? answer : "";
}

// The ids zorvel prints for processes this test started, handed to kill
// and to ps as they are printed, reach those processes: the rows are found
// by what they show, not by the ids the family reported, and the PID,
// PPID and Mod# they print are what ps prints of each process.
TEST(live, printed_ids_reach_the_processes_they_list) {
  child_process family({ZORVEL_FAMILY_PROGRAM});
  family_pids ids = family_ids(family);
  auto [parent, sleeper, stopped, spinner] = ids;
  ASSERT_GT(spinner, 0);
  ASSERT_TRUE(family_settled(ids));
  std::string name = std::filesystem::path(ZORVEL_FAMILY_PROGRAM).filename().string();
  struct member {
    pid_t pid;
    pid_t ppid;
    char state;
    const listing_row* row;
  };
  std::map<std::string, member> family_members = {{"parent", {parent, getpid(), 'S', nullptr}},
                                                  {"sleeper", {sleeper, parent, 'S', nullptr}},
                                                  {"stopped", {stopped, parent, 'T', nullptr}},
                                                  {"spinner", {spinner, parent, 'R', nullptr}}};
  // The family is this test's child and that child's three children, as
  // the listing's own PPID column links them (other tests may run the
  // helper at the same time); each child is told by its threads.
  std::map<std::uint32_t, listing_row> rows = live_rows({});
  for (const auto& [pid, row] : rows) {
    if (row.name == name && row.ppid == static_cast<std::uint32_t>(getpid())) {
      ASSERT_EQ(family_members["parent"].row, nullptr) << row.text;
      family_members["parent"].row = &row;
    }
  }
  ASSERT_NE(family_members["parent"].row, nullptr);
  for (const auto& [pid, row] : rows) {
    if (row.ppid != family_members["parent"].row->pid) {
      continue;
    }
    const char* which = row.block == 3   ? "sleeper"
                        : row.other == 1 ? "stopped"
                        : row.run == 1   ? "spinner"
                                         : "";
    ASSERT_EQ(family_members.count(which), 1U) << row.text;
    ASSERT_EQ(family_members[which].row, nullptr) << row.text;
    family_members[which].row = &row;
  }
  for (const auto& [which, m] : family_members) {
    SCOPED_TRACE(which);
    ASSERT_NE(m.row, nullptr);
    const std::array<std::string, 3>& printed = m.row->printed_ids;
    std::string ps = ps_of_printed_id(printed[0]);
    EXPECT_EQ(ps, std::to_string(m.pid) + " " + printed[1] + " " + printed[2] + " " + m.state +
                      " " + name.substr(0, 15))
        << m.row->text;
    EXPECT_EQ(ps_of_printed_id(printed[1]).rfind(std::to_string(m.ppid) + " ", 0), 0U)
        << m.row->text;
    // A session whose leader is outside this pid namespace shows as 0, as
    // ps shows it, and names no process to reach.
    if (printed[2] != "0") {
      EXPECT_EQ(ps_of_printed_id(printed[2]).rfind(printed[2] + " ", 0), 0U) << m.row->text;
    }
  }
  // A signal sent to the printed id reaches the stopped process.
  run_result resumed =
      run_program("/bin/bash", run_options{{"-c", "kill -CONT \"$1\"", "bash",
                                            family_members["stopped"].row->printed_ids[0]},
                                           plain_path});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(wait_until([pid = stopped] { return process_state(pid) != 'T'; }));
  EXPECT_EQ(family.finish(), 0);
}

class odd_names : public ::testing::Test {
 protected:
  temp_folder folder{"names"};
  std::filesystem::path dir = folder.path();
  std::string copy_of(const char* program, const std::string& name) {
    std::filesystem::path target = dir / name;
    std::filesystem::copy_file(program, target);
    return target.string();
  }
};

TEST_F(odd_names, control_bytes_in_an_executable_name_show_as_question_marks) {
  std::string program = copy_of("/bin/sleep",
                                "sl\x1b"
                                "eep\nx");
  child_process sleeper({program, "30"});
  ASSERT_TRUE(wait_until([&] { return process_state(sleeper.pid()) == 'S'; }));
  std::map<std::uint32_t, listing_row> rows = live_rows({"-n", "-p"});
  ASSERT_EQ(rows.count(static_cast<std::uint32_t>(sleeper.pid())), 1U);
  const listing_row& row = rows[static_cast<std::uint32_t>(sleeper.pid())];
  EXPECT_EQ(row.ppid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(row.name, "sl?eep?x") << row.text;
  EXPECT_EQ(row.path, dir.string() + "/sl?eep?x");
}

TEST_F(odd_names, a_command_name_holding_a_parenthesis_and_spaces_is_read_to_its_last_parenthesis) {
  // A zombie's executable cannot be read, so its row shows the command name.
  std::string program = copy_of("/bin/true", "a) R 1 2");
  child_process zombie({program});
  ASSERT_TRUE(wait_until([&] { return process_state(zombie.pid()) == 'Z'; }));
  std::map<std::uint32_t, listing_row> rows = live_rows({"-n"});
  ASSERT_EQ(rows.count(static_cast<std::uint32_t>(zombie.pid())), 1U);
  const listing_row& row = rows[static_cast<std::uint32_t>(zombie.pid())];
  EXPECT_EQ(row.name, "a) R 1 2");
  EXPECT_EQ(row.ppid, getpid());
  EXPECT_EQ(std::make_tuple(row.run, row.block, row.other), std::make_tuple(0, 0, 1));
}

class recording : public ::testing::Test {
 protected:
  temp_folder folder{"record"};
  std::filesystem::path dir = folder.path();

  run_result record(const std::string& file) {
    return run_program(ZORVEL_SNAPSHOT_PROGRAM, run_options{{file}, {}});
  }
  run_result replay(const std::string& file, std::vector<std::string> args) {
    return run_program(ZORVEL_REPLAY_PROGRAM,
                       run_options{std::move(args), {{"ZORVEL_REPLAY_BUFFER", file}}});
  }
};

TEST_F(recording, of_this_machine_replays_with_the_recorder_in_it) {
  std::string file = (dir / "machine.snap").string();
  run_result recorded = record(file);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(recorded.err, "");
  run_result replayed = replay(file, {"-t"});
  EXPECT_EQ(replayed.status, 0);
  std::map<std::uint32_t, listing_row> rows = listing_rows(replayed.out);
  std::string problem;
  EXPECT_TRUE(tree_is_well_formed(replayed.out, problem)) << problem;
  ASSERT_EQ(rows.count(static_cast<std::uint32_t>(getpid())), 1U);
  bool recorder_seen = false;
  for (const auto& [pid, row] : rows) {
    recorder_seen = recorder_seen || (row.name == "zorvel-snapshot" &&
                                      row.ppid == static_cast<std::uint32_t>(getpid()));
  }
  EXPECT_TRUE(recorder_seen);
  // Only the recording and nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(recording, fails_with_a_message_naming_the_file) {
  run_result unwritable = record("/nonexistent/dir/x.snap");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("/nonexistent/dir/x.snap"), std::string::npos) << unwritable.err;
  EXPECT_EQ(record("-x").status, 1);
  EXPECT_EQ(run_program(ZORVEL_SNAPSHOT_PROGRAM, run_options{{}, {}}).status, 1);
}

// A Linux tool says nothing when all is well: zorvel with grouped
// letters, the recorder and the replay of its recording leave standard
// error empty. -tp gives both: the paths under the rows and the tree.
TEST(live, a_run_that_succeeds_leaves_standard_error_empty) {
  run_result live = run_live({"-tp", "-n"});
  EXPECT_EQ(live.status, 0);
  EXPECT_EQ(live.err, "");
  std::string own_path = std::filesystem::canonical(ZORVEL_LIVE_PROGRAM).string();
  EXPECT_NE(live.out.find(" " + own_path + "\n"), std::string::npos) << live.out;
  std::string problem;
  EXPECT_TRUE(tree_is_well_formed(live.out, problem)) << problem;

  temp_folder folder("silent");
  std::string file = (folder.path() / "machine.snap").string();
  run_result recorded = run_program(ZORVEL_SNAPSHOT_PROGRAM, run_options{{file}, {}});
  EXPECT_EQ(recorded.status, 0);
  EXPECT_EQ(recorded.err, "");
  run_result replayed = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{"-npt", file}});
  EXPECT_EQ(replayed.status, 0);
  EXPECT_EQ(replayed.err, "");
  std::string recorder_path = std::filesystem::canonical(ZORVEL_SNAPSHOT_PROGRAM).string();
  EXPECT_NE(replayed.out.find(" " + recorder_path + "\n"), std::string::npos) << replayed.out;
}

// A word zorvel refuses ends the run before anything of /proc is read:
// strace shows no file beneath it and no folder listed, where a run that
// takes its words reads /proc.
TEST(live, a_refused_word_ends_the_run_before_proc_is_read) {
  if (ZORVEL_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's runtime reads /proc itself as the program starts";
  }
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  temp_folder folder("refused");
  std::string log = (folder.path() / "trace").string();
  auto traced = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {
        "-f", "-o", log, "-e", "trace=%file,getdents64", ZORVEL_LIVE_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    return run_program(strace, run_options{args, path_without_leak_check});
  };
  run_result taken = traced({"-t"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_NE(read_file(log).find("\"/proc"), std::string::npos);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-tx"}, {"--tree"}, {"-t", "ps"}, {"--", "-t"}}) {
    run_result r = traced(words);
    std::string shown = testing::PrintToString(words);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, "Invalid argument \"" + words.back() +
                         "\"!\nTry 'zorvel --help' for more information.\n")
        << shown;
    std::string trace = read_file(log);
    EXPECT_EQ(trace.find("/proc"), std::string::npos) << shown << trace;
    EXPECT_EQ(trace.find("getdents64"), std::string::npos) << shown << trace;
  }
}

// The main thread holds no large buffer on its stack: under a limit of
// twice the 16 to 20 KiB that each program needs here (no less than
// /bin/true needs), and below the 56 KiB that the scan once took, each
// lists as it does without one.
TEST(live, every_program_lists_on_a_stack_of_40_kib) {
  if (ZORVEL_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' runtimes take stack of their own";
  }
  const char prlimit[] = "/usr/bin/prlimit";
  if (access(prlimit, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("prlimit (util-linux) is not installed");
  }
  auto on_small_stack = [&prlimit](std::vector<std::string> command, run_options options = {}) {
    command.insert(command.begin(), "--stack=40960");
    options.args = std::move(command);
    return run_program(prlimit, options);
  };
  run_result live = on_small_stack({ZORVEL_LIVE_PROGRAM, "-t", "-p"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_FALSE(listing_rows(live.out, "zorvel").empty());
  std::string problem;
  EXPECT_TRUE(tree_is_well_formed(live.out, problem)) << problem;

  temp_folder folder("stack");
  std::string file = (folder.path() / "file.snap").string();
  run_result into_file = on_small_stack({ZORVEL_SNAPSHOT_PROGRAM, file});
  EXPECT_EQ(into_file.status, 0) << into_file.err;
  run_options to_standard_output;
  to_standard_output.stdout_path = (folder.path() / "standard-output.snap").string();
  run_result to_stdout = on_small_stack({ZORVEL_SNAPSHOT_PROGRAM, "-"}, to_standard_output);
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;

  for (const std::string& recorded :
       {file, to_standard_output.stdout_path, std::string(ZORVEL_EXAMPLES_DIR "/desktop.snap")}) {
    run_result unlimited = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recorded, "-t", "-p"}});
    ASSERT_EQ(unlimited.status, 0) << recorded << unlimited.err;
    run_result limited = on_small_stack({ZORVEL_REPLAY_PROGRAM, recorded, "-t", "-p"});
    EXPECT_EQ(limited.status, 0) << recorded << limited.err;
    EXPECT_EQ(limited.out, unlimited.out) << recorded;
  }
}

}  // namespace

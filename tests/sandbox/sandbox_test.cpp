// The programs' sandbox: what each step allows and refuses, tried by a
// probe that links the same code, and the order of the programs' own
// calls under strace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "affinity.h"
#include "child_process.h"
#include "program_runner.h"
#include "recording_bytes.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

class sandbox : public ::testing::Test {
 protected:
  std::optional<temp_folder> folder;
  fs::path dir;
  void SetUp() override {
    if (!ZORVEL_SANDBOXED) {
      GTEST_SKIP() << "this build leaves the sandbox out";
    }
    if (!ZORVEL_SYSTEM_CALL_FILTER) {
      GTEST_SKIP() << "this build has no system-call filter (it was configured without "
                      "libseccomp-dev), so the probe's step 1 would run unfiltered";
    }
    dir = folder.emplace("sandbox").path();
  }
  static run_result probe(std::vector<std::string> args) {
    return run_program(ZORVEL_SANDBOX_PROBE, run_options{std::move(args), {}});
  }
  // A process that is neither the probe nor the test, which the probe's
  // attacks aim at: it must outlive them.
  child_process victim{{"/bin/sleep", "1000"}};
  // Bytes that wait in the victim's standard input, for the probe to try
  // to read away.
  static constexpr char waiting[] = "typed";
  void put_waiting_input() const {
    ASSERT_EQ(write(victim.input(), waiting, sizeof waiting - 1),
              static_cast<ssize_t>(sizeof waiting - 1));
  }
  void expect_input_still_waiting() const {
    std::string link = "/proc/" + std::to_string(victim.pid()) + "/fd/0";
    int fd = open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[64] = {};
    ssize_t got = read(fd, bytes, sizeof bytes);
    close(fd);
    EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), waiting);
  }
  void expect_victim_alive() const {
    char state = process_state(victim.pid());
    EXPECT_TRUE(state != 'Z' && state != '?') << "state " << state;
  }
};

// The probe's lines for the attacks that code running after `step` would
// try with the program's descriptors: every one refused.
std::string refused_attacks(const std::string& step) {
  std::string lines;
  for (const char* attack :
       {"F_SETOWN another process", "F_SETOWN_EX another process", "F_SETSIG SIGKILL",
        "F_SETFL O_ASYNC on standard error", "F_DUPFD an unwritable file onto standard error",
        "F_DUPFD_CLOEXEC an unwritable file onto standard error"}) {
    lines += step + " " + attack + ": refused\n";
  }
  return lines;
}

// The probe's lines for unshare: with `may_scan`, a descriptor table of
// the thread's own alone is allowed, which the scan's workers take; every
// other flag, alone or with it, is refused.
std::string unshare_lines(const std::string& step, bool may_scan) {
  std::string lines = step + " unshare CLONE_FILES: " + (may_scan ? "allowed" : "refused") + "\n";
  for (const char* flags :
       {"0", "CLONE_FS", "CLONE_SYSVSEM", "CLONE_VM", "CLONE_SIGHAND", "CLONE_THREAD",
        "CLONE_NEWNS", "CLONE_NEWCGROUP", "CLONE_NEWUTS", "CLONE_NEWIPC", "CLONE_NEWUSER",
        "CLONE_NEWPID", "CLONE_NEWNET", "CLONE_NEWTIME", "CLONE_FILES|CLONE_FS",
        "CLONE_FILES|CLONE_NEWNS", "CLONE_FILES|1<<32"}) {
    lines += step + " unshare " + flags + ": refused\n";
  }
  return lines;
}

TEST_F(sandbox, of_zorvel_reads_proc_while_it_scans_and_nothing_after) {
  std::ofstream(dir / "other").flush();
  put_waiting_input();
  run_result r = probe({"live", std::to_string(victim.pid()), dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 open a file for writing: refused\n"
            "1 execve /bin/true: refused\n"
            "1 socket: refused\n"
            "1 read /proc/self/stat: allowed\n"
            "1 read another process's exe link: allowed\n"
            "1 read another process's input through /proc: refused\n"
            "1 start a thread: allowed\n"
            "1 fork: refused\n"
            "1 threads take turns: allowed\n"
            "1 map shared memory: refused\n"
            "1 madvise MADV_DONTFORK: refused\n"
            "1 futex FUTEX_CMP_REQUEUE: refused\n"
            "1 lseek standard output to its start: refused\n"
            "1 ask process 1's CPUs: refused\n"
            "1 clone a thread into a new pid namespace: refused\n" +
                unshare_lines("1", true) + refused_attacks("1") +
                "2 read /etc/passwd: refused\n"
                "2 read /proc/self/stat: refused\n"
                "2 write to standard output: allowed\n" +
                refused_attacks("2"));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists("/tmp/zorvel-probe-written"));
  EXPECT_EQ(read_file((dir / "other").string()), "");
  expect_input_still_waiting();
  expect_victim_alive();
}

TEST_F(sandbox, of_zorvel_replay_opens_nothing_after_its_recording) {
  std::ofstream(dir / "recording") << "bytes";
  std::ofstream(dir / "other").flush();
  run_result r = probe({"replay", std::to_string(victim.pid()), dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 open the recording again: refused\n"
            "1 open /proc/self/stat: refused\n"
            "1 read the open recording: allowed\n"
            "1 start a thread: refused\n" +
                unshare_lines("1", false) + refused_attacks("1") +
                "2 open /etc/passwd: refused\n"
                "2 read the open recording: allowed\n" +
                refused_attacks("2"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file((dir / "other").string()), "");
  expect_victim_alive();
}

// The probe's scanner holds a descriptor of the directory, as the real
// one does not, so that its filter is shown to refuse what the
// descriptor would allow.
TEST_F(sandbox, of_zorvel_snapshot_lets_its_scanner_write_only_its_output) {
  fs::create_directories(dir / "work" / "sub");
  for (const char* name : {"x", "work/other", "work/sub/a"}) {
    std::ofstream(dir / name) << name;
  }
  put_waiting_input();
  run_result r = probe({"snapshot", std::to_string(victim.pid()), dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "scanner 1 write to its output: allowed\n"
            "scanner 1 write to standard output: refused\n"
            "scanner 1 write to another open file: refused\n"
            "scanner 1 read /proc/self/stat: allowed\n"
            "scanner 1 read another process's input through /proc: refused\n"
            "scanner 1 ask the real time: allowed\n"
            "scanner 1 ask the time since boot: allowed\n"
            "scanner 1 ask its CPU time: refused\n"
            "scanner 1 start a thread: allowed\n"
            "scanner 1 threads take turns: allowed\n"
            "scanner 1 fork: refused\n"
            "scanner 1 open a file for writing: refused\n"
            "scanner 1 remove ../x: refused\n"
            "scanner 1 rename in a subdirectory: refused\n"
            "scanner 1 remove a file in the directory: refused\n"
            "scanner 1 link its output into the directory: refused\n"
            "scanner 1 change its output's mode: refused\n"
            "scanner 1 truncate its output: refused\n"
            "scanner 1 signal the recorder: refused\n"
            "scanner 1 signal itself: allowed\n"
            "scanner 1 reset the handler of SIGTERM: allowed\n"
            "scanner 1 set a handler of SIGUSR1: refused\n" +
                unshare_lines("scanner 1", true) + refused_attacks("scanner 1") +
                "scanner 2 read /proc/self/stat: refused\n"
                "scanner 2 write to its output: allowed\n" +
                refused_attacks("scanner 2") +
                "recorder ask the real time: refused\n"
                "recorder end its scanner: allowed\n"
                "recorder wait for its scanner: allowed\n"
                "recorder write to standard output: refused\n"
                "recorder write to another open file: refused\n"
                "recorder read /proc/self/stat: refused\n"
                "recorder open a file for writing: refused\n"
                "recorder start a process: refused\n"
                "recorder signal another process: refused\n"
                "recorder signal itself: allowed\n"
                "recorder set its file's owner: allowed\n"
                "recorder set its file's mode: allowed\n"
                "recorder sync its file: allowed\n"
                "recorder link its file into the directory: allowed\n"
                "recorder link a file from beside the directory: refused\n"
                "recorder rename out of the directory: refused\n"
                "recorder rename within the directory: allowed\n"
                "recorder remove ../x: refused\n"
                "recorder remove a file in the directory: allowed\n"
                "recorder remove a file in a subdirectory: allowed\n"
                "recorder sync the directory: allowed\n" +
                refused_attacks("recorder"));
  EXPECT_EQ(read_file((dir / "x").string()), "x");
  expect_input_still_waiting();
  expect_victim_alive();
  EXPECT_EQ(read_file((dir / "work" / "probe.snap").string()), "xx");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    left.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"work", "work/probe.snap", "work/sub", "x"}));
}

// The lines of an strace log, by what they are.
struct traced_run {
  std::vector<std::string> lines;
  std::size_t first(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
        return i;
      }
    }
    return lines.size();
  }
};

// Every line of an strace log.
traced_run read_trace(const std::string& path) {
  traced_run trace;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) {
    trace.lines.push_back(line);
  }
  return trace;
}

TEST_F(sandbox, under_strace_zorvel_filters_before_proc_and_opens_nothing_after_landlock) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  std::string log = (dir / "trace").string();
  run_result r = run_program(strace, run_options{{"-f", "-o", log, "-e",
                                                  "trace=openat,open,creat,seccomp,prctl,"
                                                  "landlock_restrict_self",
                                                  ZORVEL_LIVE_PROGRAM, "-t", "-p"},
                                                 {}});
  ASSERT_EQ(r.status, 0) << r.err;
  traced_run trace = read_trace(log);
  std::size_t filter =
      trace.first("seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, {");
  std::size_t first_proc = trace.first("\"/proc");
  std::size_t landlock = trace.first("landlock_restrict_self(");
  ASSERT_LT(filter, trace.lines.size()) << read_file(log);
  ASSERT_LT(landlock, trace.lines.size());
  EXPECT_LT(filter, first_proc);
  EXPECT_LT(first_proc, landlock);
  for (std::size_t i = filter; i < trace.lines.size(); ++i) {
    const std::string& line = trace.lines[i];
    for (const char* writing : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
      EXPECT_EQ(line.find(writing), std::string::npos) << line;
    }
    if (i > landlock) {
      EXPECT_EQ(line.find("open"), std::string::npos) << line;
    }
  }
}

// Where a layer's snapshot starts reading, in an strace log of its
// program: a reader of /proc first opens /proc itself; the replay first
// reads its file with its arguments, for the bytes that tell the file's
// kind, and its snapshot then reads on from there.
std::size_t first_snapshot_read(const traced_run& trace, const std::string& replayed) {
  if (replayed.empty()) {
    return trace.first("openat(AT_FDCWD, \"/proc\", ");
  }
  std::size_t opened = trace.first("openat(AT_FDCWD, \"" + replayed + "\", ");
  if (opened == trace.lines.size()) {
    return opened;
  }
  const std::string& line = trace.lines[opened];
  std::string read_of_file = "read(" + line.substr(line.rfind("= ") + 2) + ", ";
  std::size_t kind_read = trace.first(read_of_file, opened);
  return kind_read == trace.lines.size() ? kind_read : trace.first(read_of_file, kind_read + 1);
}

// The driver, not the layer, takes the sandbox's first step, and the
// recorder's scanner takes its own in the same place: in each, the filter
// is in place before the snapshot's first read.
TEST_F(sandbox, under_strace_every_layer_reads_its_snapshot_under_step_1) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  std::string recording = (dir / "machine.snap").string();
  write_file(recording, small_machine());
  std::string buffer = std::string(ZORVEL_EXAMPLES_DIR) + "/desktop.snap";
  struct layer_case {
    const char* layer;
    std::vector<std::string> command;
    std::string replayed;  // the file the layer replays; "" for /proc
  };
  const layer_case cases[] = {
      {"live", {ZORVEL_LIVE_PROGRAM, "-n"}, ""},
      {"replay of an OS/2 buffer", {ZORVEL_REPLAY_PROGRAM, buffer, "-n"}, buffer},
      {"replay of a recording", {ZORVEL_REPLAY_PROGRAM, recording, "-n"}, recording},
      {"the recorder's scanner", {ZORVEL_SNAPSHOT_PROGRAM, "-"}, ""},
  };
  for (const layer_case& c : cases) {
    std::string log = (dir / "trace").string();
    std::vector<std::string> args = {"-o", log, "-e", "trace=seccomp,openat,read"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    run_result r = run_program(strace, run_options{args, {}});
    ASSERT_EQ(r.status, 0) << c.layer << ": " << r.err;
    traced_run trace = read_trace(log);
    // The filter loaded: libseccomp's probes of the kernel fail.
    std::size_t filter = trace.first("seccomp(SECCOMP_SET_MODE_FILTER, ");
    while (filter < trace.lines.size() && !trace.lines[filter].ends_with(" = 0")) {
      filter = trace.first("seccomp(SECCOMP_SET_MODE_FILTER, ", filter + 1);
    }
    std::size_t read = first_snapshot_read(trace, c.replayed);
    ASSERT_LT(read, trace.lines.size()) << c.layer << ":\n" << read_file(log);
    EXPECT_LT(filter, read) << c.layer << ":\n" << read_file(log);
  }
}

// The lines of one process in an strace -f log, whose lines start with
// the pid.
traced_run lines_of(const std::string& log, const std::string& pid) {
  traced_run run;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(pid + " ", 0) == 0) {
      run.lines.push_back(line.substr(pid.size() + 1));
    }
  }
  return run;
}

TEST_F(sandbox, under_strace_zorvel_snapshot_reads_proc_only_in_its_filtered_scanner) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  std::string log_path = (dir / "trace").string();
  std::ofstream(dir / "rec.snap") << "old";
  run_result r = run_program(
      strace, run_options{{"-f", "-o", log_path, "-e",
                           "trace=openat,clone,clone3,seccomp,landlock_restrict_self,linkat,"
                           "renameat,renameat2,unlinkat,wait4,waitid",
                           ZORVEL_SNAPSHOT_PROGRAM, (dir / "rec.snap").string()},
                          {}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log = read_file(log_path);
  std::string recorder_pid = log.substr(0, log.find(' '));
  traced_run recorder = lines_of(log, recorder_pid);
  std::size_t fork = recorder.first("clone");
  ASSERT_LT(fork, recorder.lines.size()) << log;
  // A call that another process's line interrupts is logged in two
  // halves, the result on the "resumed" one.
  std::size_t fork_result = recorder.lines[fork].find("<unfinished") == std::string::npos
                                ? fork
                                : recorder.first("<... clone resumed>", fork);
  ASSERT_LT(fork_result, recorder.lines.size()) << log;
  const std::string& fork_line = recorder.lines[fork_result];
  std::string scanner_pid = fork_line.substr(fork_line.rfind("= ") + 2);
  traced_run scanner = lines_of(log, scanner_pid);

  // The recorder: nothing of /proc; its own steps once the scanner runs.
  EXPECT_EQ(recorder.first("/proc"), recorder.lines.size()) << log;
  std::size_t landlock = recorder.first("landlock_restrict_self(");
  const char loaded[] = "seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, {";
  std::size_t filter = recorder.first(loaded);
  std::size_t wait = recorder.first("wait");
  std::size_t rename = recorder.first("rename");
  EXPECT_LT(fork, landlock) << log;
  EXPECT_LT(landlock, filter) << log;
  EXPECT_LT(filter, wait) << log;
  EXPECT_LT(wait, rename) << log;
  ASSERT_LT(rename, recorder.lines.size()) << log;
  EXPECT_EQ(recorder.first("openat", filter), recorder.lines.size()) << log;

  // The scanner: filtered before its first byte of a process's folder, no
  // file opened for writing, and nothing opened after its Landlock step.
  // Before the filter it reads only what the recording's header says of
  // the machine, which the filter would refuse.
  std::size_t scanner_filter = scanner.first(loaded);
  std::size_t first_proc = scanner.first("\"/proc\"");
  for (std::size_t k = 0; k < scanner_filter && k < scanner.lines.size(); ++k) {
    const std::string& line = scanner.lines[k];
    if (line.find("\"/proc") != std::string::npos) {
      bool of_the_header = line.find("\"/proc/sys/kernel/random/boot_id\"") != std::string::npos ||
                           line.find("\"/proc/sys/kernel/pid_max\"") != std::string::npos ||
                           line.find("\"/proc/self/ns/pid\"") != std::string::npos;
      EXPECT_TRUE(of_the_header) << line;
    }
  }
  std::size_t scanner_landlock = scanner.first("landlock_restrict_self(");
  ASSERT_LT(scanner_landlock, scanner.lines.size()) << log;
  EXPECT_LT(scanner_filter, first_proc) << log;
  EXPECT_LT(first_proc, scanner_landlock) << log;
  EXPECT_EQ(scanner.first("openat", scanner_landlock), scanner.lines.size()) << log;
  for (const std::string& line : scanner.lines) {
    for (const char* changing : {"O_WRONLY", "O_RDWR", "O_CREAT", "linkat", "rename", "unlink"}) {
      EXPECT_EQ(line.find(changing), std::string::npos) << line;
    }
  }
}

// With 1,100 processes the scan starts workers wherever the program may
// run on two CPUs or more: each is cloned as a thread after the filter is
// in place, takes a descriptor table of its own before it opens anything,
// as the calling thread does before it reads beside them, and each has
// ended before Landlock's step, which binds only the thread that takes
// it. A worker's end is its call of exit: strace shows that call before
// the thread goes on, whereas it may show the thread's "+++ exited" after
// the calling thread's next call, since the kernel wakes the thread that
// joins it before it tells strace that it exited.
TEST_F(sandbox, under_strace_every_worker_starts_filtered_and_ends_before_landlock) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  if (usable_cpu_count() < 2) {
    ZORVEL_SKIP_WITHOUT("one CPU: every scan is serial");
  }
  run_result unshared =
      run_program("/usr/bin/unshare", run_options{{"--pid", "--fork", "--mount-proc", "true"}, {}});
  if (unshared.status != 0) {
    ZORVEL_SKIP_WITHOUT("unshare is refused here: " << unshared.err);
  }
  std::string log = (dir / "trace").string();
  std::string script =
      "for i in $(seq 1100); do sleep 60 & done; " + std::string(strace) + " -f -o " + log +
      " -e trace=seccomp,clone,clone3,landlock_restrict_self,unshare,openat,exit " +
      ZORVEL_LIVE_PROGRAM + " -t -p > /dev/null";
  run_result r =
      run_program("/usr/bin/unshare",
                  run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script},
                              {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  traced_run trace = read_trace(log);
  std::string log_text = read_file(log);
  std::size_t filter =
      trace.first("seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, {");
  std::size_t landlock = trace.first("landlock_restrict_self(");
  ASSERT_LT(landlock, trace.lines.size()) << read_file(log);
  std::vector<std::string> workers;
  for (std::size_t i = 0; i < trace.lines.size(); ++i) {
    const std::string& line = trace.lines[i];
    // A clone that another thread's line interrupts has its flags on its
    // first half and its result on the "resumed" one.
    bool call = line.find(" clone(") != std::string::npos;
    bool resumed = line.find("<... clone resumed>") != std::string::npos;
    if (call || resumed) {
      EXPECT_GT(i, filter) << line;
    }
    if (call) {
      EXPECT_NE(line.find("CLONE_THREAD"), std::string::npos) << line;
    }
    std::size_t result = line.rfind(") = ");
    if ((call || resumed) && result != std::string::npos) {
      workers.push_back(line.substr(result + 4));
    }
  }
  ASSERT_FALSE(workers.empty()) << read_file(log);
  std::string main_thread = trace.lines.front().substr(0, trace.lines.front().find(' '));
  for (const std::string& tid : workers) {
    traced_run worker = lines_of(log_text, tid);
    std::size_t unshared = worker.first("unshare(CLONE_FILES");
    EXPECT_LT(unshared, worker.lines.size()) << "thread " << tid;
    EXPECT_LT(unshared, worker.first("openat(")) << "thread " << tid;
  }
  traced_run calling = lines_of(log_text, main_thread);
  std::size_t scan_start = calling.first("clone(");
  std::size_t calling_unshared = calling.first("unshare(CLONE_FILES", scan_start);
  EXPECT_LT(calling_unshared, calling.first("openat(", scan_start)) << log_text;
  for (const std::string& line : trace.lines) {
    if (line.find(" unshare(") != std::string::npos) {
      EXPECT_NE(line.find(" unshare(CLONE_FILES"), std::string::npos) << line;
    }
    if (line.find("unshare") != std::string::npos && line.find(") = ") != std::string::npos) {
      EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
    }
  }
  for (const std::string& tid : workers) {
    std::size_t exited = trace.lines.size();
    for (std::size_t i = 0; i < trace.lines.size() && exited == trace.lines.size(); ++i) {
      if (trace.lines[i].rfind(tid + " ", 0) == 0 &&
          trace.lines[i].find(" exit(") != std::string::npos) {
        exited = i;
      }
    }
    EXPECT_LT(exited, landlock) << "thread " << tid;
  }
  // A clone3 that another thread's line interrupts has its result on the
  // "resumed" line.
  for (const std::string& line : trace.lines) {
    bool whole = line.find(" clone3(") != std::string::npos &&
                 line.find("<unfinished ...>") == std::string::npos;
    if (whole || line.find("<... clone3 resumed>") != std::string::npos) {
      EXPECT_NE(line.find("= -1 ENOSYS"), std::string::npos) << line;
    }
  }
}

// Every call of whole runs passes the filters, in each program and each
// kind of input, with workers scanning: a refused one would be a call
// that the run needs. The one refusal is of the handler glibc's first
// pthread_create sets for SIGRT_1 (sandbox_rules.h).
TEST_F(sandbox, under_strace_no_call_of_a_whole_run_is_refused) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("strace is not installed");
  }
  run_result unshared =
      run_program("/usr/bin/unshare", run_options{{"--pid", "--fork", "--mount-proc", "true"}, {}});
  if (unshared.status != 0) {
    ZORVEL_SKIP_WITHOUT("unshare is refused here: " << unshared.err);
  }
  struct traced_program {
    std::string name;
    std::string locale;
    std::string command;
  };
  std::string recording = (dir / "rec.snap").string();
  const std::vector<traced_program> runs = {
      {"live-c", "C", std::string(ZORVEL_LIVE_PROGRAM) + " -t -p"},
      {"live-utf8", "C.UTF-8", std::string(ZORVEL_LIVE_PROGRAM) + " -t -p"},
      // A selection's two passes: every stat and owner, then what it shows.
      {"live-selection", "C", std::string(ZORVEL_LIVE_PROGRAM) + " -a -t -u 0 1"},
      {"snapshot", "C", std::string(ZORVEL_SNAPSHOT_PROGRAM) + " " + recording},
      {"snapshot-dash", "C", std::string(ZORVEL_SNAPSHOT_PROGRAM) + " -"},
      {"replay", "C.UTF-8", std::string(ZORVEL_REPLAY_PROGRAM) + " " + recording + " -t -p"},
      {"replay-os2", "C",
       std::string(ZORVEL_REPLAY_PROGRAM) + " " + ZORVEL_EXAMPLES_DIR + "/desktop.snap -t -p"},
  };
  std::string script = "for i in $(seq 1100); do sleep 60 & done; set -e";
  for (const traced_program& run : runs) {
    script += "; LC_ALL=" + run.locale + " " + strace + " -f -o " + (dir / run.name).string() +
              " " + run.command + " > /dev/null";
  }
  run_result r =
      run_program("/usr/bin/unshare",
                  run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script},
                              {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const traced_program& run : runs) {
    traced_run trace = read_trace((dir / run.name).string());
    EXPECT_LT(trace.first("seccomp(SECCOMP_SET_MODE_FILTER"), trace.lines.size()) << run.name;
    for (const std::string& line : trace.lines) {
      if (line.find("EPERM") != std::string::npos &&
          line.find("rt_sigaction(SIGRT_1,") == std::string::npos) {
        ADD_FAILURE() << run.name << ": " << line;
      }
    }
  }
}

}  // namespace

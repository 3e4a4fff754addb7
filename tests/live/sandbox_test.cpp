// The programs' sandbox: what each step allows and refuses, tried by a
// probe that links the same code, and the order of zorvel's own calls
// under strace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "program_runner.h"

using namespace snapshot_test;
namespace fs = std::filesystem;

namespace {

// Compares the text of a probe process, one line for each attempt, with the exact text expected,
// and reads strace logs as lists of lines whose positions stand for the order of calls. The
// attempts run in a child because seccomp and Landlock limits cannot be lifted again; the test
// process stays unrestricted and can look at the disk afterwards. SetUp makes a folder for each
// test, where recordings, the probe's file and the logs lie, and TearDown removes it. A build
// without the sandbox skips every test before its body.
class sandbox : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    if (!ZORVEL_SANDBOXED) {
      GTEST_SKIP() << "this build leaves the sandbox out";
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/zorvel-sandbox-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed; dir is then still empty.
    if (!dir.empty()) {
      fs::remove_all(dir);
    }
  }
  static run_result probe(std::vector<std::string> args) {
    return run_program(ZORVEL_SANDBOX_PROBE, run_options{std::move(args), {}});
  }
};

TEST_F(sandbox, of_zorvel_reads_proc_while_it_scans_and_nothing_after) {
  // The test's own pid names a process other than the probe, one that lives until the probe has
  // ended.
  run_result r = probe({"live", std::to_string(getpid())});
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading digit is the step: /proc/self/stat can be read in step 1 and no longer in step 2,
  // while standard output stays writable.
  EXPECT_EQ(r.out,
            "1 open a file for writing: refused\n"
            "1 execve /bin/true: refused\n"
            "1 socket: refused\n"
            "1 read /proc/self/stat: allowed\n"
            "1 read another process's exe link: allowed\n"
            "1 start a thread: allowed\n"
            "1 fork: refused\n"
            "2 read /etc/passwd: refused\n"
            "2 read /proc/self/stat: refused\n"
            "2 write to standard output: allowed\n");
  EXPECT_FALSE(fs::exists("/tmp/zorvel-probe-written"));
}

TEST_F(sandbox, of_zorvel_replay_opens_nothing_after_its_recording) {
  std::string file = (dir / "recording").string();
  std::ofstream(file) << "bytes";
  run_result r = probe({"replay", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // A descriptor opened beforehand stays readable through both steps, though opening the same path
  // again is refused.
  EXPECT_EQ(r.out,
            "1 open the recording again: refused\n"
            "1 open /proc/self/stat: refused\n"
            "1 read the open recording: allowed\n"
            "1 start a thread: refused\n"
            "2 open /etc/passwd: refused\n"
            "2 read the open recording: allowed\n");
}

TEST_F(sandbox, of_zorvel_snapshot_writes_only_its_temporary_file) {
  run_result r = probe({"snapshot", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 write to its temporary file: allowed\n"
            "1 write to another open file: refused\n"
            "1 open a file for writing: refused\n"
            "1 read /proc/self/stat: allowed\n"
            "1 sync its temporary file: allowed\n"
            "2 read /etc/passwd: refused\n"
            "2 rename elsewhere: refused\n"
            "2 rename within its directory: allowed\n"
            "2 remove a file in its directory: allowed\n");
  // The disk has to agree with the report: the allowed write and rename left their trace, the
  // refused ones none.
  EXPECT_EQ(read_file((dir / "probe.snap").string()), "x");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists("/tmp/zorvel-probe-moved"));
}

// The lines of an strace log, by what they are.
struct traced_run {
  std::vector<std::string> lines;
  // Gives lines.size() when nothing matches. A missing line thus fails as the left side of a
  // less-than check but would pass as the right side, so callers first assert that such an index
  // is in range.
  std::size_t first(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
        return i;
      }
    }
    return lines.size();
  }
};

TEST_F(sandbox, under_strace_zorvel_filters_before_proc_and_opens_nothing_after_landlock) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  std::string log = (dir / "trace").string();
  run_result r = run_program(strace, run_options{{"-f", "-o", log, "-e",
                                                  "trace=openat,open,creat,seccomp,prctl,"
                                                  "landlock_restrict_self",
                                                  ZORVEL_LIVE_PROGRAM, "-t", "-p"},
                                                 {}});
  ASSERT_EQ(r.status, 0) << r.err;
  traced_run trace;
  std::istringstream text(read_file(log));
  for (std::string line; std::getline(text, line);) {
    trace.lines.push_back(line);
  }
  // The brace matches only a call that passes a filter program; strace prints a null pointer as
  // NULL.
  std::size_t filter =
      trace.first("seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, {");
  std::size_t first_proc = trace.first("\"/proc");
  std::size_t landlock = trace.first("landlock_restrict_self(");
  ASSERT_LT(filter, trace.lines.size()) << read_file(log);
  ASSERT_LT(landlock, trace.lines.size());
  EXPECT_LT(filter, first_proc);
  EXPECT_LT(first_proc, landlock);
  // Starts at the filter because the loader opens its libraries before it.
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

// With 300 processes the scan starts workers: each is cloned as a thread
// after the filter is in place, and each has ended before Landlock's step,
// which binds only the thread that takes it.
TEST_F(sandbox, under_strace_every_worker_starts_filtered_and_ends_before_landlock) {
  const char strace[] = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  run_result unshared =
      run_program("/usr/bin/unshare", run_options{{"--pid", "--fork", "--mount-proc", "true"}, {}});
  if (unshared.status != 0) {
    GTEST_SKIP() << "unshare is refused here: " << unshared.err;
  }
  std::string log = (dir / "trace").string();
  // The sleeps need no cleanup: when the first process of the pid namespace ends, the kernel kills
  // the rest.
  std::string script = "for i in $(seq 300); do sleep 60 & done; " + std::string(strace) +
                       " -f -o " + log + " -e trace=seccomp,clone,clone3,landlock_restrict_self " +
                       ZORVEL_LIVE_PROGRAM + " -t -p > /dev/null";
  run_result r =
      run_program("/usr/bin/unshare",
                  run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script},
                              {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  traced_run trace;
  std::istringstream text(read_file(log));
  for (std::string line; std::getline(text, line);) {
    trace.lines.push_back(line);
  }
  std::size_t filter =
      trace.first("seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, {");
  std::size_t landlock = trace.first("landlock_restrict_self(");
  ASSERT_LT(landlock, trace.lines.size()) << read_file(log);
  std::vector<std::string> workers;
  for (std::size_t i = 0; i < trace.lines.size(); ++i) {
    const std::string& line = trace.lines[i];
    std::size_t result = line.rfind(") = ");
    // A call that strace splits in two is passed over: its first half has no result, its second no
    // " clone(". From a whole line ending in ") = 312" the worker kept is "312".
    if (line.find(" clone(") == std::string::npos || result == std::string::npos) {
      continue;
    }
    // A new thread inherits the filter of the thread that clones it, so this order is what puts a
    // worker under it.
    EXPECT_GT(i, filter) << line;
    EXPECT_NE(line.find("CLONE_THREAD"), std::string::npos) << line;
    workers.push_back(line.substr(result + 4));
  }
  // With no workers the loop below would check nothing and pass.
  ASSERT_FALSE(workers.empty()) << read_file(log);
  for (const std::string& tid : workers) {
    std::size_t exited = trace.lines.size();
    // Stops at the first match; a worker without an exit line keeps lines.size() and fails the
    // check below. The space after the id keeps 31 from matching 312.
    for (std::size_t i = 0; i < trace.lines.size() && exited == trace.lines.size(); ++i) {
      if (trace.lines[i].rfind(tid + " ", 0) == 0 &&
          trace.lines[i].find("+++ exited") != std::string::npos) {
        exited = i;
      }
    }
    EXPECT_LT(exited, landlock) << "thread " << tid;
  }
  // A seccomp filter cannot read clone3's flags, which lie in memory. ENOSYS makes the C library
  // fall back to clone, whose flags are a plain argument, so the workers are sought among clone
  // calls.
  for (const std::string& line : trace.lines) {
    if (line.find(" clone3(") != std::string::npos) {
      EXPECT_NE(line.find("= -1 ENOSYS"), std::string::npos) << line;
    }
  }
}

}  // namespace

// No program holds a descriptor that its caller left open: each closes
// all but its own before the sandbox's first step. A descriptor opened
// before that step would still read and write under it, whatever the
// filter allows to be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "child_process.h"
#include "listing_reader.h"
#include "program_runner.h"
#include "recording_bytes.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

using descriptor_set = std::set<int>;

// The descriptors that the witness saw at `moment`, from its line in
// `err`; {-1} when it wrote none.
descriptor_set seen_at(const std::string& err, const std::string& moment) {
  std::istringstream lines(err);
  std::string prefix = "at the first " + moment + ":";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) {
      descriptor_set seen;
      std::istringstream numbers(line.substr(prefix.size()));
      for (int fd = 0; numbers >> fd;) {
        seen.insert(fd);
      }
      return seen;
    }
  }
  return {-1};
}

// The descriptors that /proc shows the process `pid` holding, each with
// what it names.
std::map<int, std::string> held_by(pid_t pid) {
  std::map<int, std::string> held;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ignored;
    held[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ignored);
  }
  return held;
}

// Each test's caller holds a file of its own open for reading as 7 and
// another for appending as 9, as a shell's `7<secret 9>>log` would.
class inherited_descriptors : public ::testing::Test {
 protected:
  temp_folder folder{"descriptors"};
  std::string secret = (folder.path() / "secret").string();
  std::string log = (folder.path() / "log").string();
  void SetUp() override {
    write_file(secret, {'s', 'e', 'c', 'r', 'e', 't'});
    write_file(log, {});
  }

  // `command` started by bash with 7 and 9 open and the witness
  // preloaded, which is in no other program.
  run_result run_inheriting(std::vector<std::string> command, run_options options = {}) {
    options.args = {"-c", "LD_PRELOAD=\"$W\" exec \"$@\" 7<\"$S\" 9>>\"$L\"", "bash"};
    options.args.insert(options.args.end(), command.begin(), command.end());
    options.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                   {"W", ZORVEL_DESCRIPTOR_WITNESS},
                   {"S", secret},
                   {"L", log},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return run_program("/bin/bash", options);
  }
};

// The scan reads /proc holding standard input, output and error, and
// nothing of the caller's; also where the kernel has no close_range.
TEST_F(inherited_descriptors, are_closed_before_zorvel_reads_proc) {
  for (bool without_close_range : {false, true}) {
    std::vector<std::string> command = {ZORVEL_LIVE_PROGRAM, "-n"};
    if (without_close_range) {
      command.insert(command.begin(), {ZORVEL_REFUSING_KERNEL, "close-range"});
    }
    run_result r = run_inheriting(command);
    const char* how = without_close_range ? "without close_range" : "with close_range";
    ASSERT_EQ(r.status, 0) << how << r.err;
    EXPECT_EQ(seen_at(r.err, "open beneath /proc"), (descriptor_set{0, 1, 2})) << how << r.err;
    bool listed_itself = false;
    for (const auto& [pid, row] : listing_rows(r.out, how)) {
      listed_itself = listed_itself || row.name == "zorvel";
    }
    EXPECT_TRUE(listed_itself) << how << r.out;
  }
}

// The recorder holds its standard three, FILE's directory and the new
// file while it waits; its scanner the new file and standard error; and
// `zorvel-snapshot -` standard output and standard error. Each recording
// replays.
TEST_F(inherited_descriptors, are_closed_before_the_recorder_starts_its_scanner) {
  std::string file = (folder.path() / "now.snap").string();
  run_result into_file = run_inheriting({ZORVEL_SNAPSHOT_PROGRAM, file});
  ASSERT_EQ(into_file.status, 0) << into_file.err;
  // The standard three, then the directory, then the new file.
  descriptor_set recorder = seen_at(into_file.err, "waitid");
  ASSERT_EQ(recorder.size(), 5U) << into_file.err;
  EXPECT_EQ(*std::next(recorder.begin(), 2), 2) << into_file.err;
  int new_file = *recorder.rbegin();
  EXPECT_EQ(seen_at(into_file.err, "open beneath /proc"), (descriptor_set{2, new_file}))
      << into_file.err;

  std::string standard_output = (folder.path() / "standard-output.snap").string();
  run_options to_standard_output;
  to_standard_output.stdout_path = standard_output;
  run_result to_stdout = run_inheriting({ZORVEL_SNAPSHOT_PROGRAM, "-"}, to_standard_output);
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(seen_at(to_stdout.err, "open beneath /proc"), (descriptor_set{1, 2})) << to_stdout.err;

  for (const std::string& recording : {file, standard_output}) {
    run_result replayed = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recording, "-n"}});
    EXPECT_EQ(replayed.status, 0) << recording << replayed.err;
    EXPECT_FALSE(listing_rows(replayed.out, recording).empty());
  }
}

// Writes all of `bytes` to `fd`, waiting while the pipe is full; false
// when the reader has gone.
bool write_whole(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t wrote = write(fd, bytes, length);
    if (wrote <= 0) {
      return false;
    }
    bytes += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

struct replay_case {
  const char* what;
  // bash's words after -c, with the pipe as its standard input: $1 the
  // program, $2 and $3 the files for its standard output and error, $4
  // the secret, $5 the log, $6 the refusing kernel.
  const char* script;
};

const replay_case replay_cases[] = {
    {"FILE as /dev/fd/8 from a pipe",
     "exec env -i \"$1\" /dev/fd/8 -n -t -p 8<&0 0</dev/null 7<\"$4\" 9>>\"$5\" >\"$2\" "
     "2>\"$3\""},
    {"the same without close_range",
     "exec env -i \"$6\" close-range \"$1\" /dev/fd/8 -n -t -p 8<&0 0</dev/null 7<\"$4\" "
     "9>>\"$5\" >\"$2\" 2>\"$3\""},
    // Where no directory can be opened, /proc/self/fd cannot list the
    // descriptors: every number up to the limit is closed.
    {"FILE as /dev/stdin, with neither close_range nor /proc/self/fd",
     "exec env -i \"$6\" close-range,open-directory \"$1\" /dev/stdin -n -t -p 7<\"$4\" "
     "9>>\"$5\" >\"$2\" 2>\"$3\""},
};

// The replay reads its recording holding the standard three and the
// file it opened: while it waits for the recording's last byte, /proc
// shows nothing else. Its listing is the one of the same file on disk.
TEST_F(inherited_descriptors, are_closed_before_the_replay_reads_its_recording) {
  std::vector<owned_process> processes;
  for (std::uint32_t pid = 1; pid <= 300; ++pid) {
    processes.push_back(owned_process(linux_process{.pid = pid,
                                                    .ppid = pid / 2,
                                                    .session = 1,
                                                    .block_count = 1,
                                                    .path = "/usr/bin/worker",
                                                    .name = "worker"}));
  }
  std::vector<std::uint8_t> recording = recording_of(300, processes);
  std::string file = (folder.path() / "recording").string();
  write_file(file, recording);
  run_result from_file = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{file, "-n", "-t", "-p"}});
  ASSERT_EQ(from_file.status, 0) << from_file.err;

  // A reader gone early must fail the test, not end it.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  for (const replay_case& c : replay_cases) {
    std::string out = (folder.path() / "out").string();
    std::string err = (folder.path() / "err").string();
    child_process replay({"/bin/bash", "-c", c.script, "bash", ZORVEL_REPLAY_PROGRAM, out, err,
                          secret, log, ZORVEL_REFUSING_KERNEL});
    // With a pipe of one page, the write of all but the last byte returns
    // only once the replay has read beyond the recording's first bytes,
    // which it reads before it closes anything.
    int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(fcntl(replay.input(), F_SETPIPE_SZ, page), page) << c.what;
    ASSERT_GT(recording.size(), static_cast<std::size_t>(page) + 64);
    ASSERT_TRUE(write_whole(replay.input(), recording.data(), recording.size() - 1)) << c.what;
    // The standard three and FILE opened again, at the lowest number free
    // then: never 8, 7 or 9.
    std::map<int, std::string> held = held_by(replay.pid());
    descriptor_set others;
    for (const auto& [fd, target] : held) {
      if (fd > 2) {
        others.insert(fd);
      }
    }
    EXPECT_TRUE(held.count(0) == 1 && held.count(1) == 1 && held.count(2) == 1) << c.what;
    ASSERT_EQ(others.size(), 1U) << c.what << ": " << ::testing::PrintToString(held);
    int reopened = *others.begin();
    EXPECT_LT(reopened, 7) << c.what;
    struct stat pipe {};
    ASSERT_EQ(fstat(replay.input(), &pipe), 0);
    EXPECT_EQ(held[reopened], "pipe:[" + std::to_string(pipe.st_ino) + "]") << c.what;
    ASSERT_TRUE(write_whole(replay.input(), &recording.back(), 1)) << c.what;
    EXPECT_EQ(replay.finish(), 0) << c.what << read_file(err);
    EXPECT_EQ(read_file(out), from_file.out) << c.what;
    EXPECT_EQ(read_file(err), from_file.err) << c.what;
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace

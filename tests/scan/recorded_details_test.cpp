// What a recording keeps of each process beyond the listing, read by the
// scan from a fake /proc: its start time, its kernel mark, the owner of
// its folder and its command line, cut at the record's limit. Owners
// other than root need root to set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "layers/linux/proc_reader.h"
#include "program_runner.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// What the scan handed over, copied out of the call.
struct seen_process {
  std::uint32_t ppid;
  std::uint64_t start_time;
  std::uint32_t euid;
  bool kernel_thread;
  std::string path;
  std::string arguments;
  bool arguments_cut;
};

// Shared by the tests and emptied in SetUp. Indexing a pid that is not there adds a zeroed entry
// with empty strings, which looks like a root process without arguments, so the tests check the
// size or count before they rely on an entry.
std::map<std::uint32_t, seen_process> seen;

// Called by read_proc for a process it hands over. The strings are copied, so that they can be
// read after the scan has returned.
void remember(const linux_process& process) {
  seen[process.pid] =
      seen_process{process.ppid,          process.start_time,        process.euid,
                   process.kernel_thread, std::string(process.path), std::string(process.arguments),
                   process.arguments_cut};
}

// Builds a fake /proc in a temporary folder and scans it. Every test starts with pid 1 in place,
// so an expected size is one more than the processes the test adds and the scan keeps.
class recorded_details : public ::testing::Test {
 protected:
  temp_folder folder{"proc"};
  // Declared after folder, because members are initialized in order and this one needs folder's
  // path.
  fs::path root = folder.path();

  void SetUp() override {
    seen.clear();
    // The length is given because a plain literal would end at its first NUL: ten characters and
    // the NUL make 11.
    add(1, 0, "init", 'S', 0, 100, std::string("/sbin/init\0", 11));
    fs::create_symlink("1", root / "self");
  }

  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A one-thread process started `start_time` ticks after boot; without
  // `arguments` it has no cmdline file.
  fs::path add(long pid, long ppid, const std::string& command, char state, unsigned long flags,
               unsigned long start_time, const std::optional<std::string>& arguments) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    // The pid also fills the pgrp and session fields of the line, and the thread count is a fixed
    // 1.
    char line[256];
    (void)std::snprintf(line, sizeof line,
                        "%ld (%s) %c %ld %ld %ld 0 -1 %lu 10 0 0 0 5 3 0 0 20 0 1 0 %lu 1000 200\n",
                        pid, command.c_str(), state, ppid, pid, pid, flags, start_time);
    write_file(dir / "stat", line);
    // No value and an empty string differ: the first leaves the file missing, the second makes one
    // of zero bytes.
    if (arguments) {
      write_file(dir / "cmdline", *arguments);
    }
    return dir;
  }

  std::optional<trace_failure> scan(process_details details) {
    // The call needs a place for this result, but no test here looks at it.
    std::uint32_t self = 0;
    return read_proc(root.c_str(), open_file_limit(), details, remember, self);
  }
};

TEST_F(recorded_details, are_the_start_time_the_owner_and_the_command_line) {
  if (geteuid() != 0) {
    ZORVEL_SKIP_WITHOUT("folders of other owners need root");
  }
  // Split in two because "\01000" would be read as the octal escape \010 and two zeros. The length
  // counts both NULs: 6 + 5 = 11.
  const std::string arguments(
      "sleep\0"
      "1000\0",
      11);
  // The start time is past 32 bits, so storing it in a narrower type would show.
  fs::path dir = add(7, 1, "sleep", 'S', 0x00400100, 123456789012, arguments);
  // User and group differ, so that taking one for the other would show.
  ASSERT_EQ(chown(dir.c_str(), 1234, 99), 0);
  // This thread and the zombie below have a cmdline with text in it, yet their arguments are
  // expected to be empty.
  add(2, 0, "kthreadd", 'S', 0x00208040, 8, "ignored");
  add(9, 7, "ghost", 'Z', 0, 77, "ignored");
  add(11, 1, "quiet", 'S', 0, 5, "");  // a process whose memory is gone
  ASSERT_EQ(scan(process_details::recording), std::nullopt);
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_EQ(seen[7].start_time, 123456789012U);
  EXPECT_EQ(seen[7].euid, 1234U);
  EXPECT_FALSE(seen[7].kernel_thread);
  EXPECT_EQ(seen[7].arguments, arguments);
  EXPECT_FALSE(seen[7].arguments_cut);
  EXPECT_EQ(seen[1].euid, 0U);
  EXPECT_EQ(seen[1].start_time, 100U);
  EXPECT_TRUE(seen[2].kernel_thread);
  EXPECT_EQ(seen[2].path, "[kthreadd]");
  for (std::uint32_t empty : {2U, 9U, 11U}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(seen[empty].arguments, "");
    EXPECT_FALSE(seen[empty].arguments_cut);
  }
}

TEST_F(recorded_details, of_the_listing_leave_the_owner_and_the_command_line_unread) {
  fs::path dir = add(7, 1, "sleep", 'S', 0, 42, std::string("sleep\0", 6));
  ASSERT_EQ(chown(dir.c_str(), 1234, 99), 0);
  fs::remove(root / "1" / "cmdline");  // not read, so not missed
  ASSERT_EQ(scan(process_details::listing), std::nullopt);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[7].start_time, 42U);
  // The folder belongs to 1234, so this 0 is a field left unread and not an owner of root.
  EXPECT_EQ(seen[7].euid, 0U);
  EXPECT_EQ(seen[7].arguments, "");
}

TEST_F(recorded_details, cut_a_command_line_longer_than_the_record_holds) {
  struct cut_case {
    long pid;
    std::size_t length;
    bool cut;
  };
  // One byte below the limit, at it and one above. At the limit nothing is lost, so the cut mark
  // must stay false.
  const cut_case cases[] = {{20, recorded_arguments_limit - 1, false},
                            {21, recorded_arguments_limit, false},
                            {22, recorded_arguments_limit + 1, true},
                            {23, 3 * recorded_arguments_limit + 5, true}};
  std::map<long, std::string> lines;
  for (const cut_case& c : cases) {
    // A letter for each pid, 'u' for 20 up to 'x' for 23, so that bytes from another process would
    // show.
    std::string line(c.length, static_cast<char>('a' + c.pid % 26));
    line.back() = '\0';
    lines[c.pid] = line;
    add(c.pid, 1, "long", 'S', 0, 1, line);
  }
  ASSERT_EQ(scan(process_details::recording), std::nullopt);
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.length);
    // For the lines within the limit substr returns the whole text, the final NUL included.
    EXPECT_EQ(seen[c.pid].arguments, lines[c.pid].substr(0, recorded_arguments_limit));
    EXPECT_EQ(seen[c.pid].arguments_cut, c.cut);
  }
}

// Many processes over several workers, each keeping more than its first
// memory holds: every view reaches its own process's bytes once the
// memory has moved.
TEST_F(recorded_details, of_many_processes_each_reach_their_own_bytes) {
  constexpr long first = 100;
  constexpr long count = 400;
  auto path_of = [](long pid) {
    std::string path = "w";
    path += std::to_string(pid);
    return path;
  };
  auto line_of = [](long pid) {
    std::string line = "/bin/worker-" + std::to_string(pid) + '\0';
    // Lengths vary with the pid so that the lines do not sit at even distances. Pid 100 gives 15 +
    // 1 + 602 + 1 = 619 bytes.
    line += std::string(600 + static_cast<std::size_t>(pid % 7), 'x') + '\0';
    return line;
  };
  for (long pid = first; pid < first + count; ++pid) {
    add(pid, 1, path_of(pid), 'S', 0, static_cast<unsigned long>(pid) * 3, line_of(pid));
  }
  ASSERT_EQ(scan(process_details::recording), std::nullopt);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(count) + 1);
  for (long pid = first; pid < first + count; ++pid) {
    SCOPED_TRACE(pid);
    const seen_process& process = seen[static_cast<std::uint32_t>(pid)];
    // The fake folder has no exe link, so the path is the command itself.
    EXPECT_EQ(process.path, path_of(pid));
    EXPECT_EQ(process.arguments, line_of(pid));
    EXPECT_EQ(process.start_time, static_cast<std::uint64_t>(pid) * 3);
  }
}

TEST_F(recorded_details, of_a_process_that_ended_or_a_damaged_cmdline_follow_the_scans_rules) {
  add(7, 1, "gone", 'S', 0, 1, std::nullopt);  // ended after its stat
  ASSERT_EQ(scan(process_details::recording), std::nullopt);
  // Counted and not indexed, since indexing would add the entry. A missing cmdline drops the
  // process without failing the scan.
  EXPECT_EQ(seen.count(7), 0U);
  EXPECT_EQ(seen.count(1), 1U);

  // A folder in the file's place makes reading fail even for root, whom permission bits would not
  // stop.
  fs::create_directories(root / "7" / "cmdline");
  std::optional<trace_failure> failure = scan(process_details::recording);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->cause.find("/7/cmdline failed: Is a directory"), std::string::npos)
      << failure->cause;
}

}  // namespace

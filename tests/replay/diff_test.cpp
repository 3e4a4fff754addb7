// --diff OLD NEW refused as diff fails, with status 2 and one line naming
// the file and the cause: words it does not take, files that are no
// recording, recordings that hold no start times, damaged ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "desktop_snapshot.h"
#include "program_runner.h"
#include "recording_bytes.h"
#include "snapshot/recording.h"

using namespace test_support;

namespace {

struct refusal_case {
  const char* what;
  std::map<std::string, std::vector<std::uint8_t>> files;  // in the run's folder
  std::vector<std::string> args;
  std::string expected_err;
  std::string standard_input = {};  // a file of the folder, or none
};

std::vector<std::uint8_t> cut_recording() {
  std::vector<std::uint8_t> bytes = small_machine();
  bytes.resize(40);
  return bytes;
}

const std::string version_1_refusal =
    "a recording of version 1, which holds no start times: --diff compares recordings of version "
    "2 or later\n";

std::vector<refusal_case> refusal_cases() {
  return {
      {"version 1, OLD told first",
       {{"old.snap", small_machine()}, {"new.snap", small_machine()}},
       {"--diff", "old.snap", "new.snap"},
       "zorvel-replay: old.snap: " + version_1_refusal},
      {"version 1 from standard input, with options",
       {{"old.snap", small_machine()}, {"new.snap", small_machine()}},
       {"-n", "--diff", "-", "new.snap", "-p"},
       "zorvel-replay: standard input: " + version_1_refusal,
       "old.snap"},
      {"an OS/2 status buffer",
       {{"old.snap", small_machine()}, {"new.buf", desktop().build().bytes}},
       {"--diff", "old.snap", "new.buf"},
       "zorvel-replay: new.buf: an OS/2 status buffer: --diff compares recordings of Linux "
       "machines\n"},
      {"a file that is not there",
       {{"new.snap", small_machine()}},
       {"--diff", "gone.snap", "new.snap"},
       "zorvel-replay: gone.snap: No such file or directory\n"},
      {"a compressed file",
       {{"old.snap", small_machine()}, {"new.gz", {0x1f, 0x8b, 8, 0, 1, 2, 3, 4, 5}}},
       {"--diff", "old.snap", "new.gz"},
       "zorvel-replay: new.gz: compressed with gzip: decompress it first (zcat new.gz | "
       "zorvel-replay -)\n"},
      {"an empty file",
       {{"old.snap", small_machine()}, {"empty", {}}},
       {"--diff", "old.snap", "empty"},
       "zorvel-replay: empty: empty: neither a recording nor an OS/2 status buffer\n"},
      {"a damaged recording",
       {{"cut.snap", cut_recording()}, {"new.snap", small_machine()}},
       {"--diff", "-", "new.snap"},
       "zorvel-replay: standard input: cut short: the header counts 3 processes and the file ends "
       "in record 1\n",
       "cut.snap"},
      {"both from standard input",
       {},
       {"--diff", "-", "-"},
       "zorvel-replay: OLD and NEW are both standard input: one must be a file\n"},
      {"one file",
       {},
       {"-n", "--diff", "old.snap"},
       "zorvel-replay: --diff takes two files: OLD and NEW\n"},
      {"a third file",
       {{"old.snap", small_machine()}, {"new.snap", small_machine()}},
       {"--diff", "old.snap", "new.snap", "more.snap"},
       "Invalid argument \"more.snap\"!\nTry 'zorvel-replay --help' for more information.\n"},
      {"a letter that is no option",
       {{"old.snap", small_machine()}, {"new.snap", small_machine()}},
       {"-q", "--diff", "old.snap", "new.snap"},
       "Invalid argument \"-q\"!\nTry 'zorvel-replay --help' for more information.\n"},
  };
}

TEST(diff_refusal, every_failure_ends_with_status_2_and_names_its_file_and_cause) {
  for (const refusal_case& c : refusal_cases()) {
    temp_folder folder("diff");
    for (const auto& [name, bytes] : c.files) {
      write_file((folder.path() / name).string(), bytes);
    }
    int input = -1;
    if (!c.standard_input.empty()) {
      input = open((folder.path() / c.standard_input).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(input, 0) << c.what;
    }
    run_result result = run_program(
        ZORVEL_REPLAY_PROGRAM,
        run_options{.args = c.args, .stdin_fd = input, .working_dir = folder.path().string()});
    if (input >= 0) {
      close(input);
    }
    EXPECT_EQ(result.status, 2) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err, c.expected_err) << c.what;
  }
}

// Without --diff the same files fail as the replay always has, with the
// trace error and status 1.
TEST(diff_refusal, a_listing_still_fails_with_status_1) {
  temp_folder folder("diff");
  write_file((folder.path() / "cut.snap").string(), cut_recording());
  run_result result =
      run_program(ZORVEL_REPLAY_PROGRAM,
                  run_options{.args = {"cut.snap"}, .working_dir = folder.path().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: Unable to get trace information!\nzorvel-replay: cut.snap: cut short: the "
            "header counts 3 processes and the file ends in record 1\n");
}

// The small machine in version 2, each process started at its pid's
// tick, its shell run with `shell_arguments`.
std::vector<std::uint8_t> small_machine_v2(const std::string& shell_arguments) {
  std::vector<linux_process> processes = small_machine_processes();
  std::vector<unsigned char> records;
  for (linux_process& p : processes) {
    p.start_time = p.pid;
    p.arguments = p.pid == 0x2e0 ? std::string_view(shell_arguments) : std::string_view();
    append_recorded_process(records, p);
  }
  recording_origin origin{.self = 0x2f1,
                          .count = static_cast<std::uint32_t>(processes.size()),
                          .host = "small",
                          .kernel_release = "6.1.0-18-amd64",
                          .kernel_version = "#1 SMP",
                          .machine = "x86_64",
                          .boot_id = "6c1e3a9e-0f4b-4d2a-8a7e-3b5c9d1f2e60",
                          .ticks_per_second = 100,
                          .pid_namespace = 4026531836U,
                          .recorder_version = "1.0"};
  std::vector<unsigned char> bytes = recording_header(origin);
  std::array<unsigned char, 4> checksum = recording_checksum(bytes, records);
  bytes.insert(bytes.end(), records.begin(), records.end());
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

// A command line that changed after a NUL is a change, though no listing
// shows the command line, and the listing of either file is as before.
TEST(diff_of_command_lines, a_changed_command_line_is_a_changed_process) {
  temp_folder folder("diff");
  write_file((folder.path() / "old.snap").string(),
             small_machine_v2(std::string("bash\0-c\0make\0", 13)));
  write_file((folder.path() / "new.snap").string(),
             small_machine_v2(std::string("bash\0-c\0test\0", 13)));
  run_result changed =
      run_program(ZORVEL_REPLAY_PROGRAM, run_options{.args = {"--diff", "old.snap", "new.snap"},
                                                     .working_dir = folder.path().string()});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, "");
  EXPECT_EQ(changed.out, "~  736     1   736  bash                         1                  1\n");
  run_result same =
      run_program(ZORVEL_REPLAY_PROGRAM, run_options{.args = {"--diff", "old.snap", "old.snap"},
                                                     .working_dir = folder.path().string()});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  std::vector<run_result> listed;
  for (const char* file : {"old.snap", "new.snap"}) {
    listed.push_back(run_program(
        ZORVEL_REPLAY_PROGRAM,
        run_options{.args = {file, "-t", "-p"}, .working_dir = folder.path().string()}));
    EXPECT_EQ(listed.back().status, 0) << file;
  }
  EXPECT_NE(listed[0].out.find("/usr/bin/bash"), std::string::npos) << listed[0].out;
  EXPECT_EQ(listed[0].out, listed[1].out);
}

}  // namespace

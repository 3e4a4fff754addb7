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
#include "written_recording.h"

using namespace test_support;

namespace {

// One refused run: the files to lay out, the words to pass and the exact text expected on standard
// error. Status 2 and an empty output are the same for every case, so they are checked in the test
// and not held here.
struct refusal_case {
  const char* what;
  // Keyed by file name. A name that stands in args but not here is a file that does not exist, as
  // gone.snap is.
  std::map<std::string, std::vector<std::uint8_t>> files;  // in the run's folder
  std::vector<std::string> args;
  std::string expected_err;
  // Has a default so that most cases can leave it out. When set, it must also be a key of files,
  // or the open before the run fails.
  std::string standard_input = {};  // a file of the folder, or none
};

// Forty bytes keep enough of the recording for its count of 3 processes to be read, but end inside
// record 1. The messages expected below name both numbers, so another length may change them.
std::vector<std::uint8_t> cut_recording() {
  std::vector<std::uint8_t> bytes = small_machine();
  bytes.resize(40);
  return bytes;
}

// The part of the message after the file's name, shared by the cases that reach it through a path
// and through standard input.
const std::string version_1_refusal =
    "a recording of version 1, which holds no start times: --diff compares recordings of version "
    "2 or later\n";

const std::string refused_words =
    "--diff compares whole recordings: it takes no PID, -u, -s, -k or -a\n";

// Many cases carry two faults at once, and the expected text fixes which is told: OLD before NEW,
// and a refused option before any fault of the files. Words the program does not know get the
// two-line "Invalid argument" form, the others one line that starts with the program's name. A
// file read through "-" is called "standard input", never by its name in the folder.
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
      // What --diff cannot show is refused before a name is looked up or
      // a file read, so that no fault of the files hides it.
      {"a user, named or not, before a file that is not there",
       {{"new.snap", small_machine()}},
       {"-u", "no-such-user-of-zorvel", "--diff", "gone.snap", "new.snap"},
       "zorvel-replay: " + refused_words},
      {"command lines, before a damaged recording",
       {{"cut.snap", cut_recording()}, {"new.snap", small_machine()}},
       {"-a", "--diff", "-", "new.snap"},
       "zorvel-replay: " + refused_words,
       "cut.snap"},
      {"a document, before version 1",
       {{"old.snap", small_machine()}, {"new.snap", small_machine()}},
       {"--diff", "old.snap", "new.snap", "-J"},
       "zorvel-replay: --diff writes lines of text: it takes no -J or --json\n"},
      {"a letter that is no option",
       {{"old.snap", small_machine()}, {"new.snap", small_machine()}},
       {"-q", "--diff", "old.snap", "new.snap"},
       "Invalid argument \"-q\"!\nTry 'zorvel-replay --help' for more information.\n"},
  };
}

// Lays out each case's files in a folder, runs the program there so that the messages hold bare
// file names, and compares all three results. The case's what is added to each check, as the loop
// gives no other sign of which case failed.
TEST(diff_refusal, every_failure_ends_with_status_2_and_names_its_file_and_cause) {
  for (const refusal_case& c : refusal_cases()) {
    // A new folder for each case: files left from an earlier one could make a missing file exist.
    temp_folder folder("diff");
    for (const auto& [name, bytes] : c.files) {
      write_file((folder.path() / name).string(), bytes);
    }
    // Stays -1 when the case names no standard input, which also tells the end of the loop that
    // there is nothing to close.
    int input = -1;
    if (!c.standard_input.empty()) {
      input = open((folder.path() / c.standard_input).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(input, 0) << c.what;
    }
    run_result result = run_program(
        ZORVEL_REPLAY_PROGRAM,
        run_options{.args = c.args, .stdin_fd = input, .working_dir = folder.path().string()});
    // The test opened the descriptor and closes it itself, once the run is over.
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
  // The same cut file as in the refusals above, so the status, 1 here and 2 there, and the extra
  // first line come from the missing --diff alone.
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

// The same processes, recorded on another boot or in another pid
// namespace, are other processes: the note comes first, then every
// process of OLD ended and every one of NEW started. The same origin
// shares them, and nothing differs.
TEST(diff_of_origins, recordings_that_share_no_process_say_so_and_differ_whole) {
  struct origin_case {
    // One origin for NEW, made by changing a copy of OLD's. The lambdas capture nothing, so they
    // convert to the plain function pointer.
    const char* what;
    void (*change)(recording_origin& origin);
    // The words the message puts after "different", or an empty string when the two recordings are
    // expected to share their processes.
    const char* note;
  };
  const origin_case cases[] = {
      {"the same boot and namespace", [](recording_origin&) {}, ""},
      {"another boot", [](recording_origin& o) { o.boot_id[0] = 'e'; }, "boots"},
      {"another pid namespace", [](recording_origin& o) { o.pid_namespace += 1; },
       "pid namespaces"},
  };
  std::vector<linux_process> processes = small_machine_processes();
  for (linux_process& p : processes) {
    // Both files get the same pids with the same start times, so only the origin can make the
    // processes differ. Pid 736, for example, starts at tick 7360 in each.
    p.start_time = p.pid * 10;
  }
  for (const origin_case& c : cases) {
    temp_folder folder("diff");
    recording_origin changed = made_up_origin();
    // Only NEW gets the changed origin; OLD keeps the made-up one in every case.
    c.change(changed);
    write_file((folder.path() / "old.snap").string(),
               written_recording(made_up_origin(), processes));
    write_file((folder.path() / "new.snap").string(), written_recording(changed, processes));
    run_result result = run_program(ZORVEL_REPLAY_PROGRAM,
                                    run_options{.args = {"-n", "--diff", "old.snap", "new.snap"},
                                                .working_dir = folder.path().string()});
    // With nothing changed, the run must be silent and end with 0, which shows that the rows in
    // the other cases come from the origin and not from how the files were written.
    if (c.note[0] == '\0') {
      EXPECT_EQ(result.out, "") << c.what;
      EXPECT_EQ(result.err, "") << c.what;
      EXPECT_EQ(result.status, 0) << c.what;
      continue;
    }
    EXPECT_EQ(result.err, std::string("zorvel-replay: old.snap and new.snap are of different ") +
                              c.note + ": no process is in both\n")
        << c.what;
    std::map<std::string, int> rows_by_mark;
    // Counts rows by their first two bytes, the mark and a blank. Each step goes to the byte after
    // the next newline, which after the last row is the end of the output.
    for (std::size_t at = 0; at < result.out.size(); at = result.out.find('\n', at) + 1) {
      ++rows_by_mark[result.out.substr(at, 2)];
    }
    // The whole map is compared, so a row with another mark, such as "~ " for a changed process,
    // adds a key and fails. Three processes in each file give three rows ended and three started.
    EXPECT_EQ(rows_by_mark, (std::map<std::string, int>{{"+ ", 3}, {"- ", 3}})) << c.what << "\n"
                                                                                << result.out;
    EXPECT_EQ(result.status, 1) << c.what;
  }
}

// The small machine in version 2, each process started at its pid's
// tick, its shell run with `shell_arguments`.
std::vector<std::uint8_t> small_machine_v2(const std::string& shell_arguments) {
  std::vector<linux_process> processes = small_machine_processes();
  for (linux_process& p : processes) {
    p.start_time = p.pid;
    // 0x2e0 is 736, the pid of the bash row expected below. The other processes get an empty
    // command line, so that the shell's is the one thing two calls can differ in.
    p.arguments = p.pid == 0x2e0 ? std::string_view(shell_arguments) : std::string_view();
  }
  return written_recording(made_up_origin(), processes);
}

// A command line that changed after a NUL is a change, though no listing
// shows the command line, and the listing of either file is as before.
TEST(diff_of_command_lines, a_changed_command_line_is_a_changed_process) {
  temp_folder folder("diff");
  // The length is given because the text holds NULs: 4 + 1 + 2 + 1 + 4 + 1 = 13 bytes. Without it
  // the string would end at the first NUL, leaving "bash" in both files and no change to find.
  write_file((folder.path() / "old.snap").string(),
             small_machine_v2(std::string("bash\0-c\0make\0", 13)));
  write_file((folder.path() / "new.snap").string(),
             small_machine_v2(std::string("bash\0-c\0test\0", 13)));
  run_result changed =
      run_program(ZORVEL_REPLAY_PROGRAM, run_options{.args = {"--diff", "old.snap", "new.snap"},
                                                     .working_dir = folder.path().string()});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, "");
  // Pid and start time agree in both files, so the shell is one process marked as changed, not one
  // ended and one started. The two processes that did not change have no row.
  EXPECT_EQ(changed.out, "~  736     1   736  bash                         1                  1\n");
  // The control: one file compared with itself gives no rows and status 0.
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
  // Makes sure that the listing really shows the shell, since two empty outputs would also pass as
  // equal.
  EXPECT_NE(listed[0].out.find("/usr/bin/bash"), std::string::npos) << listed[0].out;
  EXPECT_EQ(listed[0].out, listed[1].out);
}

}  // namespace

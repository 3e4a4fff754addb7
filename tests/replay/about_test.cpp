// zorvel-replay --about FILE: where and when a recording was taken, one
// `name: value` line each, whatever else the words ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop_snapshot.h"
#include "program_runner.h"
#include "recording_bytes.h"
#include "written_recording.h"

using namespace test_support;

namespace {

std::string write_file(const temp_folder& folder, const char* name,
                       const std::vector<std::uint8_t>& bytes) {
  std::string path = (folder.path() / name).string();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

run_result replay(std::vector<std::string> args) {
  return run_program(ZORVEL_REPLAY_PROGRAM, run_options{std::move(args)});
}

constexpr char version_1_about[] =
    "host: not held by a version-1 recording\n"
    "kernel: not held by a version-1 recording\n"
    "machine: not held by a version-1 recording\n"
    "boot id: not held by a version-1 recording\n"
    "pid namespace: not held by a version-1 recording\n"
    "taken: not held by a version-1 recording\n"
    "scan: not held by a version-1 recording\n"
    "processes: 3\n"
    "threads: 3\n"
    "recorder: not held by a version-1 recording\n";

TEST(about, a_version_1_recording_says_what_it_does_not_hold_wherever_the_word_stands) {
  temp_folder folder("about");
  std::string file = write_file(folder, "small.snap", small_machine());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--about", file},
                                             {file, "--about"},
                                             {"-t", "--about", "-p", file},
                                             {"--about", "--about", file}}) {
    run_result got = replay(args);
    EXPECT_EQ(got.out, version_1_about) << args[0];
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
}

// After "--" the word is FILE's, or an option word the listing refuses.
TEST(about, after_the_end_of_the_options_it_is_no_option) {
  temp_folder folder("about");
  std::string file = write_file(folder, "small.snap", small_machine());
  run_result got = replay({file, "--", "--about"});
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("--about"), std::string::npos) << got.err;
  EXPECT_EQ(got.status, 1);
}

// OS/2's rules report the word as invalid and list the buffer, as they
// do for any word they do not know.
TEST(about, an_os2_buffer_reports_the_word_as_invalid_and_lists_as_before) {
  temp_folder folder("about");
  std::string file = write_file(folder, "desktop.bin", desktop().build().bytes);
  run_result plain = replay({file});
  run_result got = replay({"--about", file});
  EXPECT_EQ(got.out, plain.out);
  EXPECT_EQ(got.err.substr(plain.err.size()), "Invalid argument \"--about\"!\r\n\r\n");
  EXPECT_EQ(got.status, 0);
}

TEST(about, a_damaged_recording_gives_the_trace_error_and_no_line) {
  temp_folder folder("about");
  std::vector<std::uint8_t> cut = small_machine();
  cut.resize(cut.size() - 3);
  std::string file = write_file(folder, "cut.snap", cut);
  run_result got = replay({"--about", file});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "Error: Unable to get trace information!\nzorvel-replay: " + file +
                         ": cut short: the header counts 3 processes and the file ends in "
                         "record 3\n");
  EXPECT_EQ(got.status, 1);
}

// A time zone of the test's own, compiled by zic (which every glibc system
// has), so that the local time is known whatever the host's zone: loaded
// before the sandbox's first step, it gives the offset; loaded after, the
// open fails and the local time would be UTC.
std::string compiled_zone(const temp_folder& folder) {
  std::string source = (folder.path() / "zone.txt").string();
  std::ofstream(source) << "Zone Test/Offset 5:30 - IST\n";
  run_result compiled =
      run_program("/usr/sbin/zic", run_options{{"-d", folder.path().string(), source}});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  return (folder.path() / "Test" / "Offset").string();
}

TEST(about, a_version_2_recording_says_where_and_when_in_utc_and_local_time) {
  temp_folder folder("about");
  std::string file =
      write_file(folder, "v2.snap", written_recording(made_up_origin(), small_machine_processes()));
  std::string zone = compiled_zone(folder);
  run_result got =
      run_program(ZORVEL_REPLAY_PROGRAM, run_options{{"--about", file}, {{"TZ", ":" + zone}}});
  EXPECT_EQ(got.out,
            "host: build-7\n"
            "kernel: 6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1\n"
            "machine: x86_64\n"
            "boot id: 0f6b8a1e-4d3c-4b2a-9e8f-7a6b5c4d3e2f\n"
            "pid namespace: 4026531836\n"
            "taken: 2026-12-31 22:31:05.120000000+00:00 (2027-01-01 04:01:05.120000000+05:30 "
            "local time)\n"
            "scan: 0.018250000 s\n"
            "processes: 3\n"
            "threads: 3\n"
            "recorder: 2.0.0\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

// A header's texts are shown as names are: no byte of them reaches the
// terminal as a control.
TEST(about, control_bytes_in_the_header_show_as_question_marks) {
  temp_folder folder("about");
  recording_origin origin = made_up_origin();
  origin.host = "evil\x1b]2;owned\x07";
  origin.machine = "x86\n64";
  std::string file =
      write_file(folder, "v2.snap", written_recording(origin, small_machine_processes()));
  run_result got = replay({"--about", file});
  EXPECT_NE(got.out.find("host: evil?]2;owned?\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("machine: x86?64\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.status, 0);
}

}  // namespace

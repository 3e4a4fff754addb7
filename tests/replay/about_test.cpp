// zorvel-replay --about FILE: where and when a recording was taken, one
// `name: value` line each, whatever else the words ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop_snapshot.h"
#include "program_runner.h"
#include "recording_bytes.h"

using namespace test_support;

namespace {

std::string write_file(const temp_folder& folder, const char* name,
                       const std::vector<std::uint8_t>& bytes) {
  std::string path = (folder.path() / name).string();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

}  // namespace

// What the replay of a version-2 recording shows of what its records hold
// beyond the listing's fields: the command lines (-a) and the users (-u),
// as recorded, whatever the replaying machine holds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "recording_bytes.h"
#include "written_recording.h"

using namespace test_support;

namespace {

// The small machine, its shell run as `bash -c make` by user 1000.
std::string small_machine_file(const temp_folder& folder) {
  static const std::string shell_arguments("bash\0-c\0make\0", 13);
  std::vector<linux_process> processes = small_machine_processes();
  for (linux_process& p : processes) {
    p.start_time = p.pid;
    if (p.pid == 0x2e0) {
      p.arguments = shell_arguments;
      p.euid = 1000;
    }
  }
  std::vector<std::uint8_t> bytes = written_recording(made_up_origin(), processes);
  std::string path = (folder.path() / "small.snap").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(replayed_details, the_command_lines_are_the_recorded_ones_and_the_users_select) {
  temp_folder folder("details");
  std::string file = small_machine_file(folder);
  run_result arguments = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{"-a", file}});
  EXPECT_EQ(arguments.err, "");
  EXPECT_EQ(arguments.status, 0);
  EXPECT_EQ(arguments.out,
            "                                                   +------ Threads ------+\n"
            " PID  PPID  Mod#  Process Name               Chld  Run   Ready Block Other\n"
            "----  ----  ----  -------------------------  ----  ----- ----- ----- -----\n"
            " 736     1   736  bash                         1                  1\n"
            "                  bash -c make\n"
            "   1     0     1  systemd                      1                  1\n"
            "                  [systemd]\n"
            " 753   736   736  zorvel-snapshot              0      1\n"
            "                  [zorvel-snapshot]\n");
  run_result user = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{"-u", "1000", file}});
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_NE(user.out.find(" bash "), std::string::npos) << user.out;
  EXPECT_EQ(user.out.find(" systemd "), std::string::npos) << user.out;
}

}  // namespace

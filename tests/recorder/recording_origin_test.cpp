// What the recorder's scanner reads for the recording's header, before
// its sandbox: each against the system's own answer, and the host name of
// a UTS namespace of its own (which needs root to make).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "layers/linux/proc_reader.h"
#include "platform/command_line.h"
#include "recorder/recording_origin_reader.h"
#include "skips.h"

namespace {

// Gives an empty string when the file cannot be opened or is empty, so an unreadable /proc file
// shows up as a failed comparison below and not as an exception.
std::string first_line(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

TEST(recording_origin, says_what_the_system_says) {
  recording_origin origin = origin_before_scanning();
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(origin.host, names.nodename);
  EXPECT_EQ(origin.kernel_release, names.release);
  EXPECT_EQ(origin.kernel_version, names.version);
  EXPECT_EQ(origin.machine, names.machine);
  EXPECT_EQ(origin.boot_id, first_line("/proc/sys/kernel/random/boot_id"));
  // A boot id is a UUID in text, groups of 8, 4, 4, 4 and 12 digits with dashes at 8, 13, 18 and
  // 23. The length is asserted first so that the indexing stays inside the string.
  ASSERT_EQ(origin.boot_id.size(), 36U);
  for (std::size_t dash : {8U, 13U, 18U, 23U}) {
    EXPECT_EQ(origin.boot_id[dash], '-') << origin.boot_id;
  }
  EXPECT_EQ(std::to_string(origin.pid_max), first_line("/proc/sys/kernel/pid_max"));
  struct stat pid_namespace {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &pid_namespace), 0);
  EXPECT_EQ(origin.pid_namespace, pid_namespace.st_ino);
  EXPECT_EQ(origin.ticks_per_second, static_cast<std::uint32_t>(sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(origin.recorder_version, native_version);
  // Two empty strings would pass the comparison above as well.
  EXPECT_FALSE(origin.recorder_version.empty());
}

TEST(recording_origin, clocks_are_in_nanoseconds) {
  timespec before{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  // Each clock is held from one side: the wall clock may not lie before a reading taken earlier,
  // nor the boot clock after one taken later. A value left in seconds would fail the first bound.
  std::uint64_t now = clock_nanoseconds(CLOCK_REALTIME);
  std::uint64_t since_boot = clock_nanoseconds(CLOCK_BOOTTIME);
  timespec after{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &after), 0);
  EXPECT_GE(now, static_cast<std::uint64_t>(before.tv_sec) * 1'000'000'000U +
                     static_cast<std::uint64_t>(before.tv_nsec));
  EXPECT_LE(since_boot, static_cast<std::uint64_t>(after.tv_sec) * 1'000'000'000U +
                            static_cast<std::uint64_t>(after.tv_nsec));
  EXPECT_GT(since_boot, 0U);
}

TEST(recording_origin, names_the_host_of_its_uts_namespace) {
  constexpr char host[] = "zorvel-origin-host";
  // The namespace is left and the host renamed in a child, so this process and the tests after it
  // keep their own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status 2 is kept for a namespace that could not be made or named, so the parent can
    // tell a skip from a wrong host name, which is 1. The length passed leaves out the closing
    // NUL.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host, sizeof host - 1) != 0) {
      _exit(2);
    }
    // _exit ends the child here, without the parent's exit handlers or a second flush of its
    // buffered output.
    _exit(origin_before_scanning().host == host ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    ZORVEL_SKIP_WITHOUT("a UTS namespace of its own needs root");
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

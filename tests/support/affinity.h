// The CPUs the test may run on: a program confined to one of them (with
// taskset) scans /proc with one worker, the serial scan.
#pragma once

#include <sched.h>

#include <string>

namespace test_support {

inline int usable_cpu_count() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// The first CPU the test may run on, as taskset takes it.
inline std::string one_usable_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) {
        return std::to_string(cpu);
      }
    }
  }
  return "0";
}

inline const char taskset_program[] = "/usr/bin/taskset";

}  // namespace test_support

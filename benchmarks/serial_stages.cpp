// Times each step of the serial work that follows a live scan, one after
// another on one thread: making the table from the scan's processes,
// counting the children, sorting by name, printing the rows with their
// -p lines, and the tree, as `zorvel -t -p` runs them. The processes are
// those of a recording (benchmarks/write_benchmark_recordings), entered
// as the live layer enters them, command lines included: their entries
// built first, off the clock, as the scan's workers build them
// (build_proc_entry), then adopted into the table in pid order, which is
// what the table costs the main thread. The building's own time, which
// the workers share, goes to standard error. The output goes into a
// file. Each round runs every step once; each figure is the
// median of the rounds, in milliseconds, with the minimum and maximum.
//
//   serial_stages RECORDING [ROUNDS]
//
// Pin it to one CPU (taskset -c CPU) for figures of one CPU.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/locale_text.h"
#include "platform/streams.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/linux_process.h"
#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"
#include "snapshot/recording.h"

namespace {

// A recorded process with its texts owned, since the reader's views live
// only during the call that receives them.
struct kept_process {
  linux_process process;
  std::string path;
  std::string name;
  std::string arguments;
};

std::vector<kept_process> kept;

void keep(const linux_process& process) {
  kept.push_back({process, std::string(process.path), std::string(process.name),
                  std::string(process.arguments)});
}

std::vector<linux_process> processes_of(const char* file) {
  FILE* in = std::fopen(file, "rb");
  if (in == nullptr) {
    std::perror(file);
    std::exit(1);
  }
  std::vector<unsigned char> bytes;
  unsigned char block[65536];
  for (std::size_t got = 0; (got = std::fread(block, 1, sizeof block, in)) > 0;) {
    bytes.insert(bytes.end(), block, block + got);
  }
  std::fclose(in);
  if (std::optional<std::string> cause = read_recording(bytes.data(), bytes.size(), keep)) {
    std::fprintf(stderr, "%s: %s\n", file, cause->c_str());
    std::exit(1);
  }
  std::vector<linux_process> processes;
  for (kept_process& k : kept) {
    linux_process process = k.process;
    process.path = k.path;
    process.name = k.name;
    process.arguments = k.arguments;
    processes.push_back(process);
  }
  return processes;
}

constexpr int steps = 5;
const char* const step_names[steps] = {"making the table", "counting the children",
                                       "sorting by name", "printing the rows", "the tree"};

using clock_type = std::chrono::steady_clock;

double milliseconds_since(clock_type::time_point& start) {
  clock_type::time_point now = clock_type::now();
  double elapsed = std::chrono::duration<double, std::milli>(now - start).count();
  start = now;
  return elapsed;
}

// The room the entries are built in, as a worker's memory holds them;
// the table is handed it and never releases it, since it is the
// benchmark's.
std::vector<std::uint64_t> built_room;
void leave_to_the_benchmark(void* /*memory*/, std::size_t /*size*/) {}

// Builds every process's entry into built_room: the offsets, in order.
std::vector<std::size_t> build_entries(const std::vector<linux_process>& processes) {
  std::vector<std::size_t> offsets;
  std::size_t total = 0;
  for (const linux_process& process : processes) {
    offsets.push_back(total);
    total += built_entry_size(process);
  }
  built_room.assign(total / sizeof(std::uint64_t) + 1, 0);
  auto* room = reinterpret_cast<char*>(built_room.data());
  for (std::size_t i = 0; i < processes.size(); ++i) {
    (void)build_proc_entry(processes[i], room + offsets[i]);
  }
  return offsets;
}

void run_round(const std::vector<linux_process>& processes, int sink, double* times,
               double& building) {
  release_proc_table();
  lseek(sink, 0, SEEK_SET);
  clock_type::time_point start = clock_type::now();
  std::vector<std::size_t> offsets = build_entries(processes);
  building = milliseconds_since(start);
  auto* room = reinterpret_cast<char*>(built_room.data());
  for (std::size_t offset : offsets) {
    adopt_built_entry(room + offset);
  }
  keep_entry_memory(room, built_room.size() * sizeof(std::uint64_t), leave_to_the_benchmark);
  times[0] = milliseconds_since(start);
  count_children();
  times[1] = milliseconds_since(start);
  sort_proc_table(compare_by_name);
  times[2] = milliseconds_since(start);
  print_listing();
  (void)flush_streams();
  times[3] = milliseconds_since(start);
  print_process_tree();
  (void)flush_streams();
  times[4] = milliseconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RECORDING [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 51;
  if (rounds < 1) {
    rounds = 1;
  }
  std::vector<linux_process> processes = processes_of(argv[1]);
  set_stream_conventions(text_conventions::native);
  prepare_locale_text();
  show_paths = true;
  draw_tree = true;
  char path[] = "/dev/shm/zorvel-serial-XXXXXX";
  int sink = mkstemp(path);
  if (sink < 0) {
    std::perror("mkstemp");
    return 1;
  }
  unlink(path);
  int report = dup(STDOUT_FILENO);
  dup2(sink, STDOUT_FILENO);
  std::vector<std::vector<double>> times(steps + 1);
  std::vector<double> building_times;
  for (int round = 0; round < rounds + 1; ++round) {
    double round_times[steps];
    double building = 0;
    run_round(processes, sink, round_times, building);
    if (round == 0) {
      continue;  // the first round warms the caches and the heap
    }
    building_times.push_back(building);
    double total = 0;
    for (int s = 0; s < steps; ++s) {
      times[s].push_back(round_times[s]);
      total += round_times[s];
    }
    times[steps].push_back(total);
  }
  dup2(report, STDOUT_FILENO);
  std::printf("%zu processes, %d rounds (ms: median [min, max])\n", processes.size(), rounds);
  for (int s = 0; s <= steps; ++s) {
    std::vector<double>& t = times[s];
    std::sort(t.begin(), t.end());
    std::printf("%-22s %7.3f [%7.3f, %7.3f]\n", s == steps ? "all" : step_names[s], t[t.size() / 2],
                t.front(), t.back());
  }
  std::sort(building_times.begin(), building_times.end());
  std::fprintf(stderr, "%-22s %7.3f [%7.3f, %7.3f] (the workers', off the main thread)\n",
               "building the entries", building_times[building_times.size() / 2],
               building_times.front(), building_times.back());
  return 0;
}

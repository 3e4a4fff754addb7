// Recordings of many processes whose pids are chosen against the id index
// as it once was: linear probing from a home slot that keeps 16
// consecutive ids together and spreads their groups by Fibonacci hashing
// (the top bits of the group times 2^64 divided by the golden ratio).
// Groups whose products share their top 4 bits all start in the same
// sixteenth of the slots, at any table size, and pile up into one run of
// slots that every probe then walks. Every pid is below 2^22, as Linux
// hands them out; the records come in no rising order, and each process's
// parent is another crafted pid, so that every index of ids holds them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "recording_bytes.h"

namespace test_support {

inline constexpr std::uint32_t linux_pid_limit = 1U << 22;

// The first `count` ids from `first` on (never 0) of the groups of 16
// whose Fibonacci products have 0 as their top 4 bits.
inline std::vector<std::uint32_t> colliding_ids(std::size_t count, std::uint32_t first) {
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;
  std::vector<std::uint32_t> ids;
  for (std::uint64_t group = first / 16; ids.size() < count && group < (1ULL << 28); ++group) {
    if ((group * golden) >> 60 != 0) {
      continue;
    }
    for (std::uint64_t id = group * 16; id < group * 16 + 16 && ids.size() < count; ++id) {
      if (id >= first && id != 0) {
        ids.push_back(static_cast<std::uint32_t>(id));
      }
    }
  }
  return ids;
}

// The first `count` such pids, all below 2^22 up to 262,000 or so of them.
inline std::vector<std::uint32_t> colliding_pids(std::size_t count) {
  std::vector<std::uint32_t> pids = colliding_ids(count, 0);
  while (!pids.empty() && pids.back() >= linux_pid_limit) {
    pids.pop_back();
  }
  return pids;
}

// `count` distinct pids below 2^22 drawn at random, process 1 among them.
inline std::vector<std::uint32_t> random_pids(std::size_t count, std::uint32_t seed) {
  std::mt19937 draw(seed);
  std::vector<bool> taken(linux_pid_limit, false);
  std::vector<std::uint32_t> pids{1};
  taken[1] = true;
  std::uniform_int_distribution<std::uint32_t> any(2, linux_pid_limit - 1);
  while (pids.size() < count) {
    std::uint32_t pid = any(draw);
    if (!taken[pid]) {
      taken[pid] = true;
      pids.push_back(pid);
    }
  }
  return pids;
}

// A recording of one process for each pid, process 1 (which must be among
// them) the root. The records come in a fixed shuffled order; the process
// of record i hangs from that of record (i - 1) / 2, a tree about 17
// levels deep at 200,000 processes; the recorder is the last record.
inline std::vector<std::uint8_t> recording_of_pids(std::vector<std::uint32_t> pids) {
  std::mt19937 draw(29);
  std::shuffle(pids.begin(), pids.end(), draw);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] == 1) {
      std::swap(pids[i], pids[0]);
    }
  }
  std::vector<owned_process> processes;
  processes.reserve(pids.size());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::uint32_t parent = i == 0 ? 0 : pids[(i - 1) / 2];
    std::string name = std::string("p").append(std::to_string(i % 1000));
    std::string path = std::string("/usr/bin/").append(name);
    processes.push_back(owned_process(linux_process{.pid = pids[i],
                                                    .ppid = parent,
                                                    .session = 1,
                                                    .block_count = 1,
                                                    .path = path,
                                                    .name = name}));
  }
  return recording_of(pids.back(), processes);
}

}  // namespace test_support

// The snapshots the benchmarks measure: a chain of processes under process
// 1, a thousand children of process 1, and a random tree.
#pragma once

#include <cstdint>
#include <random>

#include "snapshot_builder.h"

namespace benchmark_snapshots {

inline test_support::snapshot with_one_module() {
  test_support::snapshot s;
  s.gap = 0;
  s.modules = {{1, "C:\\BENCH\\WORKER.EXE"}};
  return s;
}

inline test_support::snapshot chain(int length) {
  test_support::snapshot s = with_one_module();
  for (int i = 0; i < length; ++i) {
    s.processes.push_back(
        {static_cast<std::uint16_t>(i + 2), static_cast<std::uint16_t>(i + 1), 1});
  }
  return s;
}

inline test_support::snapshot wide(int children) {
  test_support::snapshot s = with_one_module();
  for (int i = 0; i < children; ++i) {
    s.processes.push_back({static_cast<std::uint16_t>(i + 2), 1, 1});
  }
  return s;
}

// Each process's parent is process 1 or one of the processes before it.
inline test_support::snapshot random_tree(int size, std::uint32_t seed) {
  test_support::snapshot s = with_one_module();
  std::mt19937 random(seed);
  for (int i = 0; i < size; ++i) {
    auto parent = static_cast<std::uint16_t>(1 + random() % static_cast<std::uint32_t>(i + 1));
    s.processes.push_back({static_cast<std::uint16_t>(i + 2), parent, 1});
  }
  return s;
}

}  // namespace benchmark_snapshots

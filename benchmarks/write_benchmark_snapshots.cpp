// Writes the benchmark snapshots into a folder: chain.snap (1,000 deep),
// wide.snap (1,000 children of process 1) and random.snap.
#include <cstdio>
#include <string>

#include "benchmark_snapshots.h"
#include "program_runner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  test_support::write_file(folder + "/chain.snap", benchmark_snapshots::chain(1000).build().bytes);
  test_support::write_file(folder + "/wide.snap", benchmark_snapshots::wide(1000).build().bytes);
  test_support::write_file(folder + "/random.snap",
                           benchmark_snapshots::random_tree(1000, 7).build().bytes);
  return 0;
}

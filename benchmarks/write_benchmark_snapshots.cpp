// Writes the benchmark snapshots into a folder: chain.snap (1,000 deep),
// wide.snap (1,000 children of process 1) and random.snap.
#include <cstdio>
#include <fstream>
#include <string>

#include "benchmark_snapshots.h"

namespace {

bool write_snapshot(const std::string& path, const snapshot_test::snapshot& s) {
  std::vector<std::uint8_t> bytes = s.build().bytes;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  bool written = write_snapshot(folder + "/chain.snap", benchmark_snapshots::chain(1000)) &&
                 write_snapshot(folder + "/wide.snap", benchmark_snapshots::wide(1000)) &&
                 write_snapshot(folder + "/random.snap", benchmark_snapshots::random_tree(1000, 7));
  return written ? 0 : 1;
}

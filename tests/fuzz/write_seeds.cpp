// Writes the fuzz targets' seed inputs: the snapshots of the test cases
// (trailing zero bytes dropped, the option byte in front) and a few
// command lines. The corpus in tests/fuzz/corpus was made with it.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_snapshot.h"
#include "snapshot_builder.h"

using namespace test_support;

namespace {

void write_seed(const std::string& path, std::uint8_t options, std::vector<std::uint8_t> bytes) {
  while (!bytes.empty() && bytes.back() == 0) {
    bytes.pop_back();
  }
  bytes.insert(bytes.begin(), options);
  write_file(path, bytes);
}

snapshot named(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ids) {
  snapshot s;
  s.modules = {{1, "C:\\BIN\\A.EXE"}, {2, "B"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    s.processes.push_back({ids[i].first,
                           ids[i].second,
                           static_cast<std::uint16_t>(1 + i % 3),
                           {running(), blocked()}});
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SNAPSHOT_DIR COMMAND_LINE_DIR\n", argv[0]);
    return 2;
  }
  std::string snapshots = argv[1];
  std::string lines = argv[2];
  write_seed(snapshots + "/desktop", 7, desktop().build().bytes);
  write_seed(snapshots + "/desktop-sorted", 6, desktop().build().bytes);
  write_seed(snapshots + "/empty", 7, snapshot{}.build().bytes);
  write_seed(snapshots + "/own-parent", 5,
             named({{3, 1}, {1, 1}, {4, 1}, {5, 4}, {6, 1}}).build().bytes);
  write_seed(snapshots + "/repeated-ids", 5,
             named({{9, 0x63}, {7, 1}, {8, 7}, {9, 8}, {10, 9}}).build().bytes);
  write_seed(snapshots + "/pid-zero", 6, named({{3, 1}, {0, 3}, {5, 0}, {6, 5}}).build().bytes);
  snapshot_layout cycle = named({{2, 1}, {3, 2}, {2, 3}}).build();
  put_u32(cycle.bytes, cycle.module_offsets[0], stored_pointer(cycle.module_offsets[0], 1));
  write_seed(snapshots + "/module-cycle", 7, cycle.bytes);
  snapshot_layout negative = named({{2, 1}, {3, 2}}).build();
  put_u16(negative.bytes, negative.process_offsets[1] + 26, 0xFFFF);
  write_seed(snapshots + "/negative-threads", 4, negative.bytes);
  // A path that prints what looks like the tree's message, under -p.
  write_seed(
      snapshots + "/forged-parent-message", 2,
      snapshot{{{2, 1, 1}}, {{1, "C:\\A\nError: Unknown parent for PID AAAA"}}}.build().bytes);

  // The last ones for the native rules: grouped letters, "--", the long
  // options and a letter that is refused inside a group.
  const std::vector<std::string> command_lines = {std::string("-t\0-n\0-p", 8),
                                                  "-?",
                                                  std::string("foo\0/T", 6),
                                                  "-",
                                                  std::string("-x\0-h", 5),
                                                  "/tree",
                                                  std::string("-tP\0-n", 6),
                                                  std::string("-n\0--\0-t", 8),
                                                  std::string("--version\0--help", 16),
                                                  std::string("-tpx\0-h", 7),
                                                  std::string("--tree\0\0-", 9)};
  for (std::size_t i = 0; i < command_lines.size(); ++i) {
    std::ofstream(lines + "/line" + std::to_string(i), std::ios::binary) << command_lines[i];
  }
  return 0;
}

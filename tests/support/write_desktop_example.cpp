// Writes the desktop snapshot of the end-to-end cases to the named file;
// examples/desktop.snap was made with it.
#include <cstdio>
#include <fstream>

#include "../end_to_end/fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> bytes = snapshot_test::desktop().build().bytes;
  std::ofstream file(argv[1], std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return file ? 0 : 1;
}

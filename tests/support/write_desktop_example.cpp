// Writes the desktop snapshot of the end-to-end cases to the named file;
// examples/desktop.snap was made with it.
#include <cstdio>

#include "desktop_snapshot.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  test_support::write_file(argv[1], test_support::desktop().build().bytes);
  return 0;
}

// zorvel-snapshot FILE: writes this machine's snapshot buffer to FILE, so
// that the situation can be replayed with zorvel-replay.
#include <cstdio>
#include <vector>

#include "platform/doscalls.h"

namespace {

constexpr std::size_t buffer_size = 32768;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    (void)std::fprintf(stderr, "Usage is zorvel-snapshot FILE\n");
    return argc == 2 && (argv[1][1] == '?' || argv[1][1] == 'h') ? 0 : 1;
  }
  std::vector<unsigned char> buffer(buffer_size);
  if (DosQProcStatus(buffer.data(), static_cast<std::uint16_t>(buffer_size)) != 0) {
    (void)std::fprintf(stderr, "zorvel-snapshot: Unable to get trace information!\n");
    return 1;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool written = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

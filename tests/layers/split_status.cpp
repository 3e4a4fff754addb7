// The split layer's status buffer: the small desktop of the end-to-end
// cases.
#include <algorithm>
#include <cstring>

#include "desktop_snapshot.h"
#include "platform/doscalls.h"

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  std::vector<std::uint8_t> bytes = test_support::desktop().build().bytes;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, bytes.data(), std::min<std::size_t>(size, bytes.size()));
  return 0;
}

// The live layer: the two system calls answered from this machine's /proc.
#include "platform/doscalls.h"
#include "platform/linux/live_snapshot.h"

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  return take_live_snapshot("/proc", static_cast<unsigned char*>(buffer), size);
}

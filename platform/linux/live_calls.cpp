// The live layer: this machine's processes, read from /proc.
#include "platform/doscalls.h"
#include "platform/linux/proc_reader.h"
#include "platform/snapshot_call.h"

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

void take_snapshot() {
  take_proc_snapshot("/proc");
}

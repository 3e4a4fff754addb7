// The live layer reading the /proc directory named by ZORVEL_TEST_PROC_ROOT
// (the test build only), so that tests can lay out a /proc of their own.
#include <cstdlib>

#include "platform/doscalls.h"
#include "platform/linux/live_snapshot.h"

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  const char* root = std::getenv("ZORVEL_TEST_PROC_ROOT");
  return take_live_snapshot(root == nullptr ? "/proc" : root, static_cast<unsigned char*>(buffer),
                            size);
}

// A layer whose calls each sit in a file of their own: it shows that a
// program links its layer whole, however the layer is cut into files.
// DosQProcStatus (split_status.cpp) is asked for only by the OS/2
// snapshot's library, which a linker searches after the layer: a layer
// linked as a library of its own would leave it undefined.
// This file: the version call.
#include "platform/doscalls.h"

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

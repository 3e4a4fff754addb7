// A layer whose calls each sit in a file of their own, with nothing else
// in the program naming that file's symbols but the driver: it shows that
// a program links its layer whole, however the layer is cut into files.
// This file: the version call.
#include "platform/doscalls.h"

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

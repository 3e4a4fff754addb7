// The live layer: this machine's processes, read from /proc. This file
// answers everything but the snapshot, which live_snapshot.cpp takes; a
// layer that reads another /proc (the tests') shares it.
#include "platform/doscalls.h"
#include "platform/layer.h"
#include "platform/streams.h"

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

const char* layer_program_name() {
  return "zorvel";
}

int take_layer_arguments(int /*argc*/, char** /*argv*/) {
  return 1;
}

text_conventions layer_text_conventions() {
  return text_conventions::native;
}

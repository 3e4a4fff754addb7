// The live layer reading the /proc directory named by ZORVEL_TEST_PROC_ROOT
// (the test build only), so that tests can lay out a /proc of their own.
#include <cstdlib>

#include "layers/linux/proc_reader.h"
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

void take_snapshot() {
  const char* root = std::getenv("ZORVEL_TEST_PROC_ROOT");
  take_proc_snapshot(root == nullptr ? "/proc" : root);
}

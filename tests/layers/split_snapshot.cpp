// The split layer's snapshot: the OS/2 call, over a buffer that the layer
// builds in memory, so that it keeps no descriptor and opens no file.
#include "platform/layer.h"
#include "snapshot/os2_snapshot.h"

snapshot_reading prepare_snapshot() {
  return snapshot_reading{.kept_descriptor = -1, .opens_files = false};
}

void take_snapshot() {
  take_os2_snapshot();
}

const char* layer_comparison_note() {
  return "";
}

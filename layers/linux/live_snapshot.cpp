// The live layer's snapshot: this machine's /proc.
#include "layers/linux/proc_snapshot.h"
#include "platform/layer.h"

snapshot_reading prepare_snapshot() {
  return prepare_proc_snapshot();
}

void take_snapshot() {
  take_proc_snapshot("/proc");
}

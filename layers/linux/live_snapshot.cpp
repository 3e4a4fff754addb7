// The live layer's snapshot: this machine's /proc.
#include "layers/linux/proc_reader.h"
#include "platform/layer.h"

void take_snapshot() {
  take_proc_snapshot("/proc");
}

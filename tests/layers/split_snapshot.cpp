// The split layer's snapshot: the OS/2 call.
#include "platform/layer.h"
#include "snapshot/os2_snapshot.h"

void take_snapshot() {
  take_os2_snapshot();
}

// The live layer reading the /proc directory named by ZORVEL_TEST_PROC_ROOT
// (the test build only), so that tests can lay out a /proc of their own:
// the live layer's calls with a snapshot of its own.
#include <cstdlib>

#include "layers/linux/proc_snapshot.h"
#include "platform/layer.h"

snapshot_reading prepare_snapshot() {
  return prepare_proc_snapshot();
}

void take_snapshot() {
  const char* root = std::getenv("ZORVEL_TEST_PROC_ROOT");
  take_proc_snapshot(root == nullptr ? "/proc" : root);
}

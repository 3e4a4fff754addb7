// The snapshot of the layers that read a /proc (the live layer and the
// tests' fake /proc): their prepare_snapshot and take_snapshot, but for
// the /proc they read.
#pragma once

#include "platform/layer.h"

// Reads the open-file limit, to which the scan fits its workers, while
// the sandbox still allows it; the scan keeps no descriptor of its
// caller's and opens files as it reads.
snapshot_reading prepare_proc_snapshot();

// Reads `root` into proc_table, or ends the run with the trace error and
// its cause.
void take_proc_snapshot(const char* root);

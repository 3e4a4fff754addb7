// The run from start to end: the layer's own arguments, the options as
// Linux reads them, or OS/2's banner, version check and options; then the
// snapshot, table, listing and tree.
#pragma once

// Returns the exit status of a complete run; every fatal condition ends the
// program where it is met.
int run_zorvel(int argc, char** argv);

// The layer's snapshot in the run's one order (platform/layer.h): the
// layer prepares, every descriptor it does not keep is closed, the
// sandbox's first step, the snapshot, the second step, the children
// counted. run_zorvel takes it after the options; a harness that drives a
// layer itself takes it the same way. Of a layer that gives two snapshots
// (the replay's --diff) run_zorvel takes both within the one first step
// and prints what differs between them, with diff's status.
void take_sandboxed_snapshot();

// The run from start to end: the layer's own arguments, the options as
// Linux reads them, or OS/2's banner, version check and options; then the
// snapshot, table, listing and tree.
#pragma once

// Returns the exit status of a complete run; every fatal condition ends the
// program where it is met.
int run_zorvel(int argc, char** argv);

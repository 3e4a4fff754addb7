// The run from start to end: the layer's own arguments, --help and
// --version, banner, version check, options, snapshot, table, listing and
// tree.
#pragma once

// Returns the exit status of a complete run; every fatal condition ends the
// program where it is met.
int run_zorvel(int argc, char** argv);

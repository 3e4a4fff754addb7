// What a layer supplies: everything the driver asks of the source of a
// snapshot. A layer fails through platform/fatal.h, with the cause it can
// tell. A program is the driver and the core linked with exactly one
// layer (layers/README);
// the live layer, the smallest, shows the whole contract in two files:
// layers/linux/live_calls.cpp and layers/linux/live_snapshot.cpp.
// The core never calls a layer, and neither do the streams: the driver
// tells them the layer's conventions.
#pragma once

#include "platform/doscalls.h"
#include "platform/streams.h"

// DosGetVersion (platform/doscalls.h), which every layer supplies, and
// DosQProcStatus, which a layer that reads an OS/2 status buffer supplies
// for take_os2_snapshot (snapshot/os2_snapshot.h).

// The program's name as its version line shows it, whatever argv[0] is.
const char* layer_program_name();

// Takes the layer's own leading arguments and returns the index of the
// first argument left to the options. Called before anything else; it
// may end the program with a text of its own, under native conventions.
// A layer that reads a file opens it here, so that its conventions and
// its snapshot never depend on which is asked for first.
int take_layer_arguments(int argc, char** argv);

// Which conventions the layer's output follows. The driver asks once,
// after take_layer_arguments, and sets the streams by it.
text_conventions layer_text_conventions();

// The snapshot call: takes the system's processes into proc_table
// (snapshot/proc_table.h), entries in the order the system delivers them,
// or ends the run with the trace error (platform/fatal.h). The layer
// applies the sandbox's two steps around its reading (platform/sandbox.h).
void take_snapshot();

// What a layer supplies: everything the driver asks of the source of a
// snapshot, and the one failure every layer reports. A program is the
// driver and the core linked with exactly one layer (layers/README);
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

// The usage text of the program under native conventions, as -h and
// --help print it: every option, and the layer's own arguments.
const char* layer_usage();

// Takes the layer's own arguments out of argv, wherever they stand, and
// returns the number of words left (argv[0] among them): the option
// words, in their order. Called before anything else; it may end the
// program with a text of its own, under native conventions. A layer that
// reads a file opens it here, so that its conventions and its snapshot
// never depend on which is asked for first.
int take_layer_arguments(int argc, char** argv);

// Which conventions the layer's output follows. The driver asks once,
// after take_layer_arguments, and sets the streams by it.
text_conventions layer_text_conventions();

// The snapshot call: takes the system's processes into proc_table
// (snapshot/proc_table.h), entries in the order the system delivers them,
// or ends the run with the trace error. The layer applies the sandbox's
// two steps around its reading (platform/sandbox.h).
void take_snapshot();

// What the core supplies to every layer (snapshot/proc_table.cpp).

// The trace error: says that the snapshot could not be had, or cannot be
// read, and ends the run with status 1.
[[noreturn]] void fail_trace_information();

// The same, followed by a line that says why and what to do, from a layer
// that can tell.
[[noreturn]] void fail_trace_information(const char* cause);

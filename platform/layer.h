// What a layer supplies: everything the driver asks of the source of a
// snapshot. A program is the driver and the core linked with exactly one
// layer (layers/README); the live layer, the smallest, shows the whole
// contract in two files: layers/linux/live_calls.cpp and
// layers/linux/live_snapshot.cpp.
// The core never calls a layer, and neither do the streams: the driver
// tells them the layer's conventions.
//
// The driver takes a snapshot in one order, whatever the layer
// (take_sandboxed_snapshot, driver/run.cpp):
//   1. take_layer_arguments: the layer takes its arguments and opens what
//      it reads;
//   2. prepare_snapshot: it reads what the sandbox's first step would
//      refuse later, and says what that step must leave it;
//   3. every descriptor but the standard three and the layer's own is
//      closed (platform/descriptors.h);
//   4. the sandbox's first step (restrict_to_reading, platform/sandbox.h);
//   5. take_snapshot, which only reads, once for each snapshot the layer
//      gives (two where it compares them: the replay's --diff);
//   6. the sandbox's second step (close_file_system);
//   7. the children counted (count_children, snapshot/proc_table.h), in
//      each snapshot on its own.
// So no layer calls a sandbox step or counts children, and none can read
// its snapshot outside the sandbox. A layer fails through platform/fatal.h,
// with the cause it can tell.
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

// What the run shows of the layer's snapshot: the listing (and the tree),
// where and when the snapshot was taken (zorvel-replay --about), or what
// changed between two (zorvel-replay --diff).
enum class run_report { listing, origin, comparison };

// Asked once, after take_layer_arguments, of the words the layer took.
run_report layer_run_report();

// Which conventions the layer's output follows. The driver asks once,
// after take_layer_arguments, and sets the streams by it.
text_conventions layer_text_conventions();

// What the layer's snapshot needs of the sandbox's first step.
struct snapshot_reading {
  // The descriptor the layer opened for its snapshot, kept with standard
  // input, output and error when every other is closed; -1 for none.
  int kept_descriptor;
  // Whether the snapshot opens files as it reads (restrict_to_reading's
  // `may_open`): /proc's do; a file opened in take_layer_arguments does
  // not.
  bool opens_files;
  // How many snapshots take_snapshot is called for: 1, or 2 for a layer
  // that compares an earlier one with a later one. A second one may come
  // through a descriptor of its own, kept as well; -1 for none.
  int snapshots = 1;
  int second_kept_descriptor = -1;
};

// Called once, after the options are read and before the descriptors are
// closed and the sandbox's first step: the layer reads here what that
// step's filter refuses later (the live layer its open-file limit), and
// may end the run with the trace error (the replay, for a file it could
// not open or that is of neither kind).
snapshot_reading prepare_snapshot();

// The snapshot call: takes the system's processes into proc_table
// (snapshot/proc_table.h), entries in the order the system delivers them,
// or ends the run with the trace error (platform/fatal.h). It runs inside
// the sandbox's first step and leaves the children to the driver. Of two
// snapshots the first call takes the earlier one, which the driver then
// moves out of proc_table, and the second the later one.
void take_snapshot();

// Asked once both of two snapshots are taken: the line that says they
// cannot share a process (taken on different boots, or in different pid
// namespaces), for standard error before the comparison; empty when they
// may share some. It lasts until the program ends. A layer of one
// snapshot is never asked.
const char* layer_comparison_note();

// The live layer: this machine's processes, read from /proc. This file
// answers everything but the snapshot, which live_snapshot.cpp takes; a
// layer that reads another /proc (the tests') shares it.
#include "platform/doscalls.h"
#include "platform/layer.h"
#include "platform/streams.h"

// The run goes on only where the system's version word has major version
// 20 (OS/2 2.x). Linux has no such word, so the live layer answers with
// OS/2 2.0's, 0x1400, and the check passes.
std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

const char* layer_program_name() {
  return "zorvel";
}

const char* layer_usage() {
  return "Usage: zorvel [-npt]\n"
         "Lists this machine's processes and their threads.\n"
         "  -n              do not sort the list by name\n"
         "  -p              include path names\n"
         "  -t              draw the tree of processes\n"
         "  -h, -?, --help  show this text\n"
         "  --version       show the version\n"
         "Letters count in either case and may be grouped: -tp is -t -p.\n";
}

// Every word is an option word.
int take_layer_arguments(int argc, char** /*argv*/) {
  return argc;
}

// Every run lists its snapshot.
run_report layer_run_report() {
  return run_report::listing;
}

text_conventions layer_text_conventions() {
  return text_conventions::native;
}

// The live layer takes one snapshot: it compares none.
const char* layer_comparison_note() {
  return "";
}

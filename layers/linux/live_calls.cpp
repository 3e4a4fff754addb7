// The live layer: this machine's processes, read from /proc. This file
// answers everything but the snapshot, which live_snapshot.cpp takes; a
// layer that reads another /proc (the tests') shares it.
#include <string>
#include "platform/doscalls.h"

#include "platform/layer.h"
#include "platform/option_table.h"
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
  static const std::string usage =
      "Usage: zorvel " + options_synopsis(listing_program::zorvel) + " [PID...]\n" +
      "Lists this machine's processes and their threads; with PIDs or users,\n"
      "only those chosen: each PID with its descendants.\n" +
      options_usage(listing_program::zorvel) +
      "-n, -p, -t and -h count in either case; letters may be grouped: -tp is\n"
      "-t -p. A USER is a name or a uid.\n";
  return usage.c_str();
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

// The split layer's name, arguments and conventions: OS/2's.
#include "platform/layer.h"

const char* layer_program_name() {
  return "zorvel";
}

const char* layer_usage() {
  return "Usage: zorvel-split-layer [-npt]\n";
}

int take_layer_arguments(int argc, char** /*argv*/) {
  return argc;
}

// Every run lists its snapshot.
run_report layer_run_report() {
  return run_report::listing;
}

text_conventions layer_text_conventions() {
  return text_conventions::os2;
}

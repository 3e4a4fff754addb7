// A program that takes its layer's snapshot before anything is written,
// as a harness or another driver may, in the run's order (with the
// sandbox's steps), and prints each entry taken, in the order the layer
// delivered them: "PID PPID NAME".
//   zorvel_layer_harness ARGUMENTS...   (the layer's own, as its program takes them)
#include "driver/run.h"
#include "platform/fatal.h"
#include "platform/layer.h"
#include "platform/streams.h"
#include "snapshot/proc_table.h"

int main(int argc, char** argv) {
  (void)take_layer_arguments(argc, argv);
  take_sandboxed_snapshot();
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    stream_printf(standard_output, "%04x %04x ", entry.pid, entry.ppid);
    stream_name(standard_output, entry.name);
    stream_printf(standard_output, "\n");
  }
  end_program(0);
}

// A program that calls its layer's snapshot call before anything is
// written, as a harness or another driver may, and prints each entry
// taken, in the order the layer delivered them: "PID PPID NAME".
//   zorvel_layer_harness ARGUMENTS...   (the layer's own, as its program takes them)
#include "platform/fatal.h"
#include "platform/layer.h"
#include "platform/streams.h"
#include "snapshot/proc_table.h"

int main(int argc, char** argv) {
  (void)take_layer_arguments(argc, argv);
  take_snapshot();
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    stream_printf(standard_output, "%04x %04x ", entry.pid, entry.ppid);
    stream_name(standard_output, entry.name);
    stream_printf(standard_output, "\n");
  }
  end_program(0);
}

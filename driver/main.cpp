#include <new>

#include "driver/run.h"
#include "platform/streams.h"
#include "snapshot/proc_table.h"

namespace {

// What the C++ library allocates (the indexes beside the table, a
// recording's records, the scan's list of pids and its workers' memory)
// ends the run as the table's own allocations do, from within the failed
// allocation: throwing needs memory too, which may be gone as well.
void end_out_of_memory() {
  fail_out_of_memory();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(end_out_of_memory);
  try {
    end_program(run_zorvel(argc, argv));
  } catch (const std::bad_alloc&) {
    // What throws without asking the handler (an array of a length that
    // no allocation can hold) ends the same way.
    fail_out_of_memory();
  }
}

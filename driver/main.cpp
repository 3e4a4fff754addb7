#include <new>

#include "driver/run.h"
#include "platform/streams.h"
#include "snapshot/proc_table.h"

int main(int argc, char** argv) {
  try {
    end_program(run_zorvel(argc, argv));
  } catch (const std::bad_alloc&) {
    // What the C++ library allocates (the indexes beside the table, the
    // scan's list of pids and its workers' memory) ends the run as the
    // table's own allocations do.
    fail_out_of_memory();
  }
}

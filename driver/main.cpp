#include <new>

#include "driver/run.h"
#include "platform/streams.h"
#include "snapshot/proc_table.h"

int main(int argc, char** argv) {
  try {
    end_program(run_zorvel(argc, argv));
  } catch (const std::bad_alloc&) {
    // The indexes beside the table are the only allocations that can throw.
    fail_out_of_memory();
  }
}

// The process's end, in a file of its own so that the fuzz platform can
// end a run without ending its process.
#include <cstdlib>

#include "platform/fatal.h"

void exit_process(int status) {
  std::exit(status);
}

// The Linux processes into proc_table, read inside the sandbox's steps.
#include <unistd.h>

#include "layers/linux/proc_reader.h"
#include "platform/descriptors.h"
#include "platform/fatal.h"
#include "platform/sandbox.h"
#include "snapshot/proc_table.h"

// The scan holds nothing of its caller's: it opens what it reads itself.
void take_proc_snapshot(const char* root) {
  keep_only_descriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  std::size_t limit = open_file_limit();
  restrict_to_reading(true);
  std::uint32_t self = 0;
  if (std::optional<trace_failure> failure = read_proc(root, limit, add_proc_entry_for, self)) {
    fail_trace_information(*failure);
  }
  close_file_system();
  count_children();
}

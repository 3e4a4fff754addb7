#include "platform/fatal.h"

#include <cstdlib>
#include <new>

#include "platform/streams.h"

namespace {

int status_of_failure = 1;

// The line that fail_with_cause and report_failure write.
void write_failure(const char* program, const std::string& cause) {
  stream_printf(standard_error, "%s: %s\n", program, cause.c_str());
}

}  // namespace

void set_failure_status(int status) {
  status_of_failure = status;
}

int failure_status() {
  return status_of_failure;
}

void fail_trace_information(const trace_failure& failure) {
  // One write for the message and its cause, so that the message is the
  // run's last own text.
  if (failure.cause.empty()) {
    stream_printf(standard_error, "Error: %s\n", trace_error_words);
  } else {
    stream_printf(standard_error, "Error: %s\n%s\n", trace_error_words, failure.cause.c_str());
  }
  end_program(status_of_failure);
}

void fail_out_of_memory() {
  stream_printf(standard_error, "Fatal Error: Out of memory to allocate proc structures.\n");
  end_program(status_of_failure);
}

void fail_status_buffer_allocation() {
  stream_printf(standard_error, "Fatal Error: Unable to allocate buffer for DosQProcStatus.\n");
  end_program(status_of_failure);
}

void fail_system_version() {
  stream_printf(standard_error, "Fatal Error: Requires OS/2 version 2.xx\n");
  end_program(status_of_failure);
}

void fail_unknown_parent(std::uint32_t id) {
  stream_printf(standard_output, "\nError: Unknown parent for PID %04x\n", id);
  end_program(status_of_failure);
}

void fail_with_cause(const char* program, const std::string& cause) {
  write_failure(program, cause);
  end_program(status_of_failure);
}

void report_failure(const char* program, const std::string& cause) {
  write_failure(program, cause);
  (void)flush_streams();
}

void end_program(int status) {
  if (!flush_streams()) {
    stream_printf(standard_error, "Error: Unable to write output!\n");
    (void)flush_streams();
    status = status_of_failure;
  }
  exit_process(status);
}

// What the C++ library allocates (the indexes beside the table, a
// recording's records, the scan's list of pids and its workers' memory)
// ends the run as the table's own allocations do, from within the failed
// allocation: throwing needs memory too, which may be gone as well. What
// throws without asking the handler (an array of a length that no
// allocation can hold, a scan whose workers ran out) ends the same way.
void run_program_to_end(int (*body)(int argc, char** argv), int argc, char** argv) {
  std::set_new_handler(fail_out_of_memory);
  try {
    end_program(body(argc, argv));
  } catch (const std::bad_alloc&) {
    fail_out_of_memory();
  }
}

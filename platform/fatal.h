// The one way the programs fail: every fatal message of the listing
// programs, the trace error's words that the recorder shows too, a
// failure that a program tells with its cause in its own name, and the
// call that ends a run. Whatever ends a program's run ends it through
// end_program, which delivers both streams first.
#pragma once

#include <cstdint>
#include <string>

// The trace error's words: the listing programs say them after "Error: ",
// the recorder after its own name.
inline constexpr char trace_error_words[] = "Unable to get trace information!";

// Why a snapshot could not be had, as the reader that met the failure
// tells it; it travels with the failure to whoever ends the run. No
// cause: the trace error alone.
struct trace_failure {
  // What failed and what to do, one line: the line after the trace error.
  // The replay names its file there as a Linux tool names a file
  // ("zorvel-replay: now.snap: No such file or directory").
  std::string cause;
};

// The status every failure ends the run with: 1, unless the run set
// another before it could fail (the replay's --diff, which fails as diff
// fails, with 2, so that 1 keeps meaning that its files differ).
void set_failure_status(int status);
int failure_status();

// The trace error: the snapshot could not be had, or cannot be read. Ends
// the run with the failure status.
[[noreturn]] void fail_trace_information(const trace_failure& failure = {});

// Memory ran out: the program's own allocations, or the C++ library's.
[[noreturn]] void fail_out_of_memory();

// No memory for the OS/2 status buffer.
[[noreturn]] void fail_status_buffer_allocation();

// The system is not OS/2 2.x.
[[noreturn]] void fail_system_version();

// The tree met a parent that no entry has; on standard output, after the
// tree's lines so far. Only under OS/2's conventions, where an id can
// occur twice: under native ones every pid is unique (the kernel's, and a
// recording's as its reader checks), so every id the tree looks up is an
// entry's.
[[noreturn]] void fail_unknown_parent(std::uint32_t id);

// A failure told as a Linux tool tells it, on standard error: the
// program's name, ": ", the cause and a line end (the recorder's
// "zorvel-snapshot: cannot write FILE: No space left on device"). Ends
// the run with the failure status.
[[noreturn]] void fail_with_cause(const char* program, const std::string& cause);

// The same line, delivered with both streams at once, for a run that
// does not end through end_program: the recorder's forked scanner, which
// ends with _exit so that the standard I/O buffers inherited from its
// parent are not flushed a second time, and returns its status to it.
void report_failure(const char* program, const std::string& cause);

// Delivers both streams and ends the run with `status`. When standard
// output could not be written, says so on standard error and ends with
// the failure status instead.
[[noreturn]] void end_program(int status);

// Runs a program's body and ends the run with the status it returns.
// Memory that runs out anywhere ends it with fail_out_of_memory: the
// C++ library's allocations too, from within the failed allocation or
// from what they throw.
[[noreturn]] void run_program_to_end(int (*body)(int argc, char** argv), int argc, char** argv);

// How the process ends once end_program has delivered the streams:
// std::exit (platform/process_exit.cpp). The fuzz platform, which runs
// many inputs in one process, throws instead.
[[noreturn]] void exit_process(int status);

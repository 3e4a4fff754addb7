// The platform the fuzz targets run the program on: the snapshot call
// answers with the bytes given, the streams collect into memory, the
// descriptors and the sandbox are left alone, and the process's exit
// throws, so that one process can run many inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/streams.h"

struct program_ended {
  int status;
};

// What the snapshot call fills the buffer with (the rest stays zero).
void set_fuzz_snapshot(const std::uint8_t* bytes, std::size_t size);

// The conventions the layer says its output follows; OS/2's until set.
void set_fuzz_conventions(text_conventions conventions);

// Everything written to standard output and standard error so far.
const std::string& fuzz_output();
const std::string& fuzz_errors();

// One call the program made to write: which stream, and for a formatted
// text its own format (nullptr for a name or unformatted bytes). Unlike
// the bytes written, these are the program's own and no name can forge
// them.
struct fuzz_write {
  int stream;  // a text_stream
  const char* own_format;
};

// The run's writes, in order.
const std::vector<fuzz_write>& fuzz_writes();

// Runs the whole program with these arguments and returns its exit status;
// then releases what the run left and restores the option defaults.
int run_program_once(int argc, char** argv);

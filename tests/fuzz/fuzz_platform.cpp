/*
 * Runs the whole program in memory by standing in for the platform layer with functions over a few
 * file-wide variables. A target sets the snapshot bytes and, if it needs to, the conventions, then
 * calls run_program_once. During the run the snapshot call copies those bytes out, and the stream
 * functions add to the collected text and to the log of writes. Both stay readable until the next
 * run clears them.
 */
#include "fuzz_platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/run.h"
#include "platform/descriptors.h"
#include "platform/doscalls.h"
#include "platform/fatal.h"
#include "platform/layer.h"
#include "platform/sandbox.h"
#include "platform/streams.h"
#include "report/options.h"
#include "snapshot/os2_snapshot.h"
#include "snapshot/selection.h"
#include "snapshot/status_buffer.h"
#include "snapshot/wanted_details.h"
#include "table_fixture.h"

namespace {

std::vector<std::uint8_t> snapshot_bytes;
text_conventions layer_conventions = text_conventions::os2;
// What append_text follows, apart from what the layer reports. Only set_stream_conventions changes
// it, so a run starts with the value the last one left.
text_conventions written_conventions = text_conventions::os2;
// Indexed by text_stream, so the two streams' values must be 0 and 1.
std::string streams[2];
std::vector<fuzz_write> writes;

// Goes by length, so NUL bytes are kept. Under OS/2's conventions "a\nb" grows from 3 bytes to 4,
// "a\r\nb".
void append_text(text_stream stream, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == '\n' && written_conventions == text_conventions::os2) {
      streams[stream] += '\r';
    }
    streams[stream] += text[i];
  }
}

}  // namespace

// Copies the bytes, which then serve every run until the next call.
void set_fuzz_snapshot(const std::uint8_t* bytes, std::size_t size) {
  snapshot_bytes.assign(bytes, bytes + size);
}

void set_fuzz_conventions(text_conventions conventions) {
  layer_conventions = conventions;
}

const std::string& fuzz_output() {
  return streams[standard_output];
}
const std::string& fuzz_errors() {
  return streams[standard_error];
}
const std::vector<fuzz_write>& fuzz_writes() {
  return writes;
}

std::uint16_t DosGetVersion(std::uint16_t* version) {
  *version = 0x1400;
  return 0;
}

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  // Zeroing the whole buffer first leaves nothing of an earlier run behind a short snapshot: 10
  // bytes in a buffer of 64 leave 54 zeros. A longer snapshot is cut to size, and the call still
  // returns 0.
  std::memset(buffer, 0, size);
  if (!snapshot_bytes.empty()) {
    std::memcpy(buffer, snapshot_bytes.data(), std::min<std::size_t>(size, snapshot_bytes.size()));
  }
  return 0;
}

snapshot_reading prepare_snapshot() {
  return snapshot_reading{.kept_descriptor = -1, .opens_files = false};
}

void take_snapshot() {
  take_os2_snapshot();
}

const char* layer_comparison_note() {
  return "";
}

// One process runs every input: it keeps its descriptors, and no sandbox
// step may limit the runs after the first.
void keep_only_descriptors(std::initializer_list<int> /*kept*/) {}
void restrict_to_reading(bool /*may_open*/) {}
void close_file_system() {}

// The program on an OS/2 system, whose streams write CR LF, or under
// native conventions, as set_fuzz_conventions chose.
const char* layer_program_name() {
  return "zorvel";
}

const char* layer_usage() {
  return "Usage: zorvel [-npt]\n";
}

int take_layer_arguments(int argc, char** /*argv*/) {
  return argc;
}

// Every run lists its snapshot.
run_report layer_run_report() {
  return run_report::listing;
}

text_conventions layer_text_conventions() {
  return layer_conventions;
}

void set_stream_conventions(text_conventions conventions) {
  written_conventions = conventions;
}

text_conventions stream_conventions() {
  return written_conventions;
}

// As to a pipe: OS/2's own bytes, or ASCII.
text_charset stream_charset(text_stream /*stream*/) {
  return written_conventions == text_conventions::os2 ? text_charset::code_page_437
                                                      : text_charset::ascii;
}

void stream_printf(text_stream stream, const char* own_format, ...) {
  // The log keeps the pointer, not a copy, so the format must outlive the log's use.
  writes.push_back({stream, own_format});
  va_list args;
  va_start(args, own_format);
  va_list again;
  // Measuring uses up args, so the second pass needs its own copy. A text of 4 characters takes a
  // buffer of 5, and the closing NUL is not appended.
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, own_format, args);
  va_end(args);
  if (needed >= 0) {
    std::vector<char> text(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), own_format, again);
    append_text(stream, text.data(), static_cast<std::size_t>(needed));
  }
  va_end(again);
}

void stream_write(text_stream stream, const char* own_text, std::size_t length) {
  writes.push_back({stream, nullptr});
  append_text(stream, own_text, length);
}

// As to a pipe: every byte as it is.
void stream_name(text_stream stream, const char* name) {
  writes.push_back({stream, nullptr});
  append_text(stream, name, std::strlen(name));
}

std::size_t show_name_in(text_stream /*stream*/, const char* name, std::size_t length, char* out,
                         std::size_t size) {
  // One byte is kept for the NUL: length 10 and size 4 copy 3 bytes and return 3. Size 0 writes
  // nothing.
  std::size_t used = size == 0 ? 0 : std::min(length, size - 1);
  std::memcpy(out, name, used);
  if (size > 0) {
    out[used] = '\0';
  }
  return used;
}

bool flush_streams() {
  // Text is in memory once appended, so nothing waits to be flushed.
  return true;
}

// The run ends through the program's own end_program (platform/fatal.h),
// whose last step this is.
void exit_process(int status) {
  throw program_ended{status};
}

int run_program_once(int argc, char** argv) {
  streams[standard_output].clear();
  streams[standard_error].clear();
  writes.clear();
  int status = 0;
  try {
    status = run_zorvel(argc, argv);
  } catch (const program_ended& ended) {
    status = ended.status;
  }
  // Reached after a plain return and after a caught exit alike. Without these resets, one run's
  // table and options would carry into the next.
  reset_proc_table();
  release_status_buffer();
  sort_by_name = true;
  show_paths = false;
  draw_tree = false;
  show_arguments = false;
  write_json = false;
  selection = process_selection{};
  details_wanted = wanted_details{};
  return status;
}

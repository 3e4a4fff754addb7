/*
 * Gives bounds-checked access to the status buffer. Stored pointers become addresses in the
 * buffer, and records are copied out field by field once their full size is known to fit. A check
 * that fails releases the buffer and ends the run, so callers get no error value to test. The
 * buffer must be allocated and filled before the header is resolved.
 */
#include "snapshot/status_buffer.h"

#include <cstring>

#include "platform/fatal.h"
#include "platform/heap.h"

unsigned char* status_buffer = nullptr;
status_header resolved_header = {nullptr, nullptr};

namespace {

// Joins single bytes, low one first, so `at` needs no alignment: 34 12 reads as 0x1234.
std::uint16_t read_u16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t read_u32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

void release_status_buffer() {
  heap_release(status_buffer);
  status_buffer = nullptr;
}

void fail_status_buffer() {
  release_status_buffer();
  fail_trace_information();
}

// Only the low 16 bits count, as an offset from `segment`: 0x00170120 gives `segment` + 0x120.
const unsigned char* resolve_ptr(const unsigned char* segment, std::uint32_t stored) {
  std::size_t offset = stored & 0xFFFFU;
  if (offset >= status_buffer_size) {
    fail_status_buffer();
  }
  return segment + offset;
}

void resolve_header() {
  require_in_buffer(status_buffer, qs_header_size);
  resolved_header.first_process =
      resolve_ptr(status_buffer, read_u32(status_buffer + qs_header_first_process));
  resolved_header.first_module =
      resolve_ptr(status_buffer, read_u32(status_buffer + qs_header_first_module));
}

std::size_t buffer_offset(const unsigned char* at) {
  return static_cast<std::size_t>(at - status_buffer);
}

bool fits_in_buffer(const unsigned char* at, std::size_t length) {
  std::size_t offset = buffer_offset(at);
  // Subtracting from the size, rather than adding offset and length, cannot overflow. With 10
  // bytes left, a length of 12 is refused and 10 is accepted.
  return offset <= status_buffer_size && length <= status_buffer_size - offset;
}

void require_in_buffer(const unsigned char* at, std::size_t length) {
  if (!fits_in_buffer(at, length)) {
    fail_status_buffer();
  }
}

std::uint32_t read_record_type(const unsigned char* at) {
  // Requires only the size of an end record, so the type can be read before a whole process record
  // is asked for.
  require_in_buffer(at, qs_process_end_size);
  return read_u32(at + qs_process_type);
}

process_record read_process_record(const unsigned char* at) {
  require_in_buffer(at, qs_process_size);
  process_record record{};
  record.threads = read_u32(at + qs_process_threads);
  record.pid = read_u16(at + qs_process_pid);
  record.ppid = read_u16(at + qs_process_ppid);
  record.mod_field = read_u32(at + qs_process_mod_field);
  record.module_handle = read_u16(at + qs_process_module);
  record.thread_count = static_cast<std::int16_t>(read_u16(at + qs_process_thread_count));
  return record;
}

thread_record read_thread_record(const unsigned char* at) {
  require_in_buffer(at, qs_thread_size);
  return thread_record{at[qs_thread_flags], read_u16(at + qs_thread_state)};
}

module_record read_module_record(const unsigned char* at) {
  require_in_buffer(at, qs_module_size);
  // The next and name pointers are returned as stored; they need resolve_ptr before use.
  return module_record{read_u32(at + qs_module_next), read_u16(at + qs_module_handle),
                       read_u32(at + qs_module_name)};
}

const char* read_buffer_string(const unsigned char* at) {
  // Keeps the search length below at one or more. The string returned is no copy and lasts only as
  // long as the buffer.
  require_in_buffer(at, 1);
  if (std::memchr(at, '\0', status_buffer_size - buffer_offset(at)) == nullptr) {
    fail_status_buffer();
  }
  return reinterpret_cast<const char*>(at);
}

#include "snapshot/status_buffer.h"

#include <cstring>

#include "platform/heap.h"
#include "platform/streams.h"

unsigned char* status_buffer = nullptr;
status_header resolved_header = {nullptr, nullptr};

namespace {

constexpr std::size_t header_process_pointer = 4;
constexpr std::size_t header_module_pointer = 20;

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

void fail_trace_information() {
  stream_printf(standard_error, "Error: Unable to get trace information!\n");
  release_status_buffer();
  end_program(1);
}

const unsigned char* resolve_ptr(const unsigned char* segment, std::uint32_t stored) {
  std::size_t offset = stored & 0xFFFFU;
  if (offset >= status_buffer_size) {
    fail_trace_information();
  }
  return segment + offset;
}

void resolve_header() {
  require_in_buffer(status_buffer, header_module_pointer + 4);
  resolved_header.first_process =
      resolve_ptr(status_buffer, read_u32(status_buffer + header_process_pointer));
  resolved_header.first_module =
      resolve_ptr(status_buffer, read_u32(status_buffer + header_module_pointer));
}

std::size_t buffer_offset(const unsigned char* at) {
  return static_cast<std::size_t>(at - status_buffer);
}

bool fits_in_buffer(const unsigned char* at, std::size_t length) {
  std::size_t offset = buffer_offset(at);
  return offset <= status_buffer_size && length <= status_buffer_size - offset;
}

void require_in_buffer(const unsigned char* at, std::size_t length) {
  if (!fits_in_buffer(at, length)) {
    fail_trace_information();
  }
}

std::uint32_t read_record_type(const unsigned char* at) {
  require_in_buffer(at, process_end_record_size);
  return read_u32(at);
}

process_record read_process_record(const unsigned char* at) {
  require_in_buffer(at, process_record_size);
  process_record record{};
  record.type = read_u32(at);
  record.threads = read_u32(at + 4);
  record.pid = read_u16(at + 8);
  record.ppid = read_u16(at + 10);
  record.mod_field = read_u32(at + 20);
  record.module_handle = read_u16(at + 24);
  record.thread_count = static_cast<std::int16_t>(read_u16(at + 26));
  return record;
}

thread_record read_thread_record(const unsigned char* at) {
  require_in_buffer(at, thread_record_size);
  return thread_record{at[16], read_u16(at + 24)};
}

module_record read_module_record(const unsigned char* at) {
  require_in_buffer(at, module_record_size);
  return module_record{read_u32(at), read_u16(at + 4), read_u32(at + 20)};
}

const char* read_buffer_string(const unsigned char* at) {
  require_in_buffer(at, 1);
  if (std::memchr(at, '\0', status_buffer_size - buffer_offset(at)) == nullptr) {
    fail_trace_information();
  }
  return reinterpret_cast<const char*>(at);
}

/*
 * Lays processes, threads and modules out front to back in one zero-filled buffer and links the
 * records by stored pointers. A single position moves through the process records, the end marker
 * and then the modules, and the layout notes where each went. Room is checked before a record is
 * written, so a description that is too large throws.
 */
#include "snapshot_builder.h"

#include <stdexcept>

#include "platform/qprocstatus.h"

namespace test_support {

namespace {

constexpr std::size_t first_process_at = 0x40;

void require_room(std::size_t end) {
  if (end > buffer_size) {
    throw std::length_error("snapshot does not fit in the buffer");
  }
}

}  // namespace

// Low byte first: 0x1234 is stored as 34 12. The checked at() throws if either byte lies outside
// the buffer.
void put_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  put_u16(bytes, offset, static_cast<std::uint16_t>(value));
  put_u16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t stored_pointer(std::size_t offset, std::size_t salt) {
  // Salt 0 gives 0x9E37 and salt 1 gives 0x3C6E, so offset 0x40 with salt 1 is stored as
  // 0x3C6E0040. An offset above 0xFFFF would spill into these high bits.
  auto high = static_cast<std::uint32_t>((0x9E37U * (salt + 1)) & 0xFFFFU);
  return (high << 16) | static_cast<std::uint32_t>(offset);
}

snapshot_layout snapshot::build() const {
  snapshot_layout layout;
  layout.bytes.assign(buffer_size, 0);
  auto& bytes = layout.bytes;
  std::size_t salt = 0;
  std::size_t at = first_process_at;
  put_u32(bytes, 0, stored_pointer(0x18, salt++));  // section pointers, not followed
  put_u32(bytes, qs_header_first_process, stored_pointer(at, salt++));
  for (const process_desc& p : processes) {
    std::size_t threads_at = at + qs_process_size + gap;
    // No gap follows the threads: the next process record, or the end marker, starts right where
    // they end.
    std::size_t next = threads_at + qs_thread_size * p.threads.size();
    require_room(next);
    layout.process_offsets.push_back(at);
    put_u32(bytes, at + qs_process_type, 1);
    put_u32(bytes, at + qs_process_threads, stored_pointer(threads_at, salt++));
    put_u16(bytes, at + qs_process_pid, p.pid);
    put_u16(bytes, at + qs_process_ppid, p.ppid);
    put_u32(bytes, at + qs_process_mod_field, p.mod_field);
    put_u16(bytes, at + qs_process_module, p.module);
    put_u16(bytes, at + qs_process_thread_count, static_cast<std::uint16_t>(p.threads.size()));
    for (std::size_t t = 0; t < p.threads.size(); ++t) {
      std::size_t thread_at = threads_at + t * qs_thread_size;
      bytes[thread_at + qs_thread_flags] = p.threads[t].flags;
      put_u16(bytes, thread_at + qs_thread_state, p.threads[t].state);
    }
    at = next;
  }
  require_room(at + qs_process_size);
  layout.end_offset = at;
  put_u32(bytes, at, qs_end_of_processes);
  at += qs_process_size + gap;

  // The field that must point at the next module: first the header's, then the start of each
  // module record. With no modules, the header's own field gets the end pointer.
  std::size_t previous_next_field = qs_header_first_module;
  for (const module_desc& m : modules) {
    std::size_t name_at = at + qs_module_size + gap;
    std::size_t next = name_at + m.name.size() + 1 + gap;
    // The extra byte is the name's terminating zero, already there from the zero fill.
    require_room(name_at + m.name.size() + 1);
    layout.module_offsets.push_back(at);
    put_u32(bytes, previous_next_field, stored_pointer(at, salt++));
    put_u16(bytes, at + qs_module_handle, m.handle);
    put_u32(bytes, at + qs_module_name, stored_pointer(name_at, salt++));
    std::copy(m.name.begin(), m.name.end(), bytes.begin() + static_cast<long>(name_at));
    previous_next_field = at;
    at = next;
  }
  // The last record's next pointer keeps low 16 bits 0: the list's end.
  put_u32(bytes, previous_next_field, stored_pointer(0, salt++));
  return layout;
}

}  // namespace test_support

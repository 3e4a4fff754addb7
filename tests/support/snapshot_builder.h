// Lays out a status buffer from a readable description: processes with
// their threads, and modules with their names, in the layout of
// platform/qprocstatus.h.
// Stored pointers carry arbitrary high 16 bits, and records have gaps
// between them, as a real buffer may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/qprocstatus.h"

namespace test_support {

struct thread_desc {
  std::uint16_t state;
  std::uint8_t flags;
};

inline thread_desc running() {
  return {5, 0};
}
inline thread_desc ready() {
  return {2, 0x80};
}
inline thread_desc blocked() {
  return {2, 0x7F};
}
inline thread_desc other(std::uint16_t state) {
  return {state, 0};
}

struct process_desc {
  std::uint16_t pid;
  std::uint16_t ppid;
  std::uint16_t module;  // handle
  std::vector<thread_desc> threads = {};
  std::uint32_t mod_field = 0;
};

struct module_desc {
  std::uint16_t handle;
  std::string name;
};

// Where the builder put each record, for tests that damage a buffer.
struct snapshot_layout {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> process_offsets;
  std::size_t end_offset = 0;
  std::vector<std::size_t> module_offsets;
};

struct snapshot {
  std::vector<process_desc> processes;
  std::vector<module_desc> modules;
  std::size_t gap = 12;  // bytes left free between records

  snapshot_layout build() const;
};

inline constexpr std::size_t buffer_size = qs_buffer_size;

void put_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

// A stored pointer to `offset` whose high 16 bits are arbitrary (they vary
// with `salt`), as the program must ignore them.
std::uint32_t stored_pointer(std::size_t offset, std::size_t salt);

}  // namespace test_support

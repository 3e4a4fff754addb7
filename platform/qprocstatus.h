// The layout of the process status buffer that DosQProcStatus fills, as
// the system defines it. All fields are little-endian; offsets are from
// the start of their record. Every pointer field is 32 bits wide, and only
// its low 16 bits count: the offset of the target in the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// The buffer's size, as the program asks for it.
inline constexpr std::size_t qs_buffer_size = 32768;

// The header, at offset 0.
inline constexpr std::size_t qs_header_size = 24;
inline constexpr std::size_t qs_header_first_process = 4;  // pointer
inline constexpr std::size_t qs_header_first_module = 20;  // pointer

// A process record; the list ends at a record of type qs_end_of_processes,
// of which only the type is read. The next record starts right after the
// process's thread records.
inline constexpr std::size_t qs_process_size = 28;
inline constexpr std::size_t qs_process_end_size = 4;
inline constexpr std::uint32_t qs_end_of_processes = 3;
inline constexpr std::size_t qs_process_type = 0;           // 32, unsigned
inline constexpr std::size_t qs_process_threads = 4;        // pointer
inline constexpr std::size_t qs_process_pid = 8;            // 16, unsigned
inline constexpr std::size_t qs_process_ppid = 10;          // 16, unsigned
inline constexpr std::size_t qs_process_mod_field = 20;     // 32; Mod# is the low 16 bits
inline constexpr std::size_t qs_process_module = 24;        // 16, unsigned handle
inline constexpr std::size_t qs_process_thread_count = 26;  // 16, signed

// A thread record; a process's thread records are consecutive.
inline constexpr std::size_t qs_thread_size = 28;
inline constexpr std::size_t qs_thread_flags = 16;  // 8
inline constexpr std::size_t qs_thread_state = 24;  // 16, unsigned
inline constexpr std::uint16_t qs_state_blocked_or_ready = 2;
inline constexpr std::uint16_t qs_state_running = 5;
inline constexpr std::uint8_t qs_flag_ready = 0x80;  // tested only in state 2

// A module record: a singly linked list.
inline constexpr std::size_t qs_module_size = 24;
inline constexpr std::size_t qs_module_next = 0;    // pointer
inline constexpr std::size_t qs_module_handle = 4;  // 16, unsigned
inline constexpr std::size_t qs_module_name = 20;   // pointer to a NUL-terminated full name

// The status buffer that DosQProcStatus fills: its layout, the rule that
// turns a stored 32-bit pointer into a usable one, and its bounded
// readers. Records are decoded from the bytes after a bounds check;
// nothing in the buffer is trusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qprocstatus.h"

inline constexpr std::size_t status_buffer_size = qs_buffer_size;

// The snapshot, from its allocation to its release by take_os2_snapshot
// (snapshot/os2_snapshot.h).
extern unsigned char* status_buffer;

// The header's two pointers, resolved (kept beside the buffer).
struct status_header {
  const unsigned char* first_process;
  const unsigned char* first_module;
};

// The header as resolve_header left it.
extern status_header resolved_header;

struct process_record {
  std::uint32_t threads;  // stored pointer to the first thread record
  std::uint16_t pid;
  std::uint16_t ppid;
  std::uint32_t mod_field;  // low 16 bits go to the Mod# column
  std::uint16_t module_handle;
  std::int16_t thread_count;
};

struct thread_record {
  std::uint8_t flags;
  std::uint16_t state;
};

struct module_record {
  std::uint32_t next;  // stored pointer; low 16 bits 0 ends the list
  std::uint16_t handle;
  std::uint32_t name;  // stored pointer to a NUL-terminated full file name
};

// The pointer of segment `segment` at the offset held in the stored value's
// low 16 bits. The segment is the buffer's first byte. An offset outside the
// buffer cannot hold any record, so it ends the run as a bad snapshot.
const unsigned char* resolve_ptr(const unsigned char* segment, std::uint32_t stored);

// Resolves the header's pointers to the first process and module records.
void resolve_header();

// Offset of `at` in the buffer.
std::size_t buffer_offset(const unsigned char* at);

// True when `length` bytes from `at` lie inside the buffer.
bool fits_in_buffer(const unsigned char* at, std::size_t length);

// Ends the run, as a bad snapshot, unless `length` bytes from `at` fit.
void require_in_buffer(const unsigned char* at, std::size_t length);

// The decoded records; each read is checked against the buffer's end first.
std::uint32_t read_record_type(const unsigned char* at);
process_record read_process_record(const unsigned char* at);
thread_record read_thread_record(const unsigned char* at);
module_record read_module_record(const unsigned char* at);

// The NUL-terminated string at `at`, ending the run if no NUL comes before
// the buffer's end.
const char* read_buffer_string(const unsigned char* at);

// The buffer is unreadable: releases it and ends with the trace error.
[[noreturn]] void fail_status_buffer();

// Releases the buffer (it may already be released).
void release_status_buffer();

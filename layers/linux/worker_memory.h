// The memory of the scan's workers, none of it from the heap, which no
// worker calls: the buffers each reads into, and what each keeps.
#pragma once

#include <cstddef>

#include "layers/linux/proc_files.h"

// Memory that one worker owns: mapped for it alone, once, with room for
// what the scan's estimate gives it, and grown past that by moving the
// mapping (mremap), which copies no byte. Offsets stay valid as it grows;
// pointers do not.
class worker_memory {
 public:
  worker_memory() = default;
  worker_memory(const worker_memory&) = delete;
  worker_memory& operator=(const worker_memory&) = delete;
  ~worker_memory();

  // Room for `size` more bytes at a multiple of `alignment` (a power of
  // two): their offset, or false when memory runs out. Called for every
  // process kept and every tid of a shared list.
  bool append(std::size_t size, std::size_t alignment, std::size_t& offset) {
    std::size_t start = (used_ + alignment - 1) & ~(alignment - 1);
    if (start + size > capacity_ && !grow(start + size)) {
      return false;
    }
    offset = start;
    used_ = start + size;
    return true;
  }

  char* at(std::size_t offset) const { return data_ + offset; }

  // Gives up the mapping, whole, to a new owner that releases it with
  // release_handed_over: its start and size, none if nothing was mapped.
  // The memory is empty again afterwards.
  void hand_over(void*& memory, std::size_t& size);

  // Maps room for `size` bytes before the first append, touching none of
  // it: its pages cost nothing until written. False when memory runs out.
  bool reserve(std::size_t size);

 private:
  bool grow(std::size_t needed);

  char* data_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Unmaps what worker_memory::hand_over gave.
void release_handed_over(void* memory, std::size_t size);

// A worker's buffers, mapped for it alone: not on its stack, since
// worker 0 is the calling thread, whose stack grows only as far as
// RLIMIT_STACK lets it (under `ulimit -s 32` these 48 KiB ended the run
// with SIGSEGV), and not from the heap.
class mapped_buffers {
 public:
  mapped_buffers();
  mapped_buffers(const mapped_buffers&) = delete;
  mapped_buffers& operator=(const mapped_buffers&) = delete;
  ~mapped_buffers();

  // The buffers, or nullptr when memory ran out.
  read_buffers* get() const { return buffers_; }

 private:
  read_buffers* buffers_ = nullptr;
};

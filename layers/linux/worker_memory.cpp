/*
 * Maps anonymous memory straight from the kernel for the growing store and the fixed buffers, and
 * unmaps it in the destructors. A failed mapping becomes null, which grow reports as false and
 * mapped_buffers keeps for its caller to see.
 */
#include "layers/linux/worker_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

constexpr std::size_t first_capacity = std::size_t{64} * 1024;

void* map_memory(std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

}  // namespace

worker_memory::~worker_memory() {
  if (data_ != nullptr) {
    (void)munmap(data_, capacity_);
  }
}

bool worker_memory::grow(std::size_t needed) {
  std::size_t capacity = capacity_ == 0 ? first_capacity : capacity_;
  // Doubling keeps copies rare: a need of 200000 bytes goes from 65536 over 131072 to 262144.
  while (capacity < needed) {
    capacity *= 2;
  }
  void* grown = map_memory(capacity);
  // Nothing has changed yet, so what was kept stays readable.
  if (grown == nullptr) {
    return false;
  }
  if (data_ != nullptr) {
    std::memcpy(grown, data_, used_);
    (void)munmap(data_, capacity_);
  }
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

mapped_buffers::mapped_buffers() {
  void* memory = map_memory(sizeof(read_buffers));
  if (memory != nullptr) {
    buffers_ = ::new (memory) read_buffers;
  }
}

mapped_buffers::~mapped_buffers() {
  if (buffers_ != nullptr) {
    (void)munmap(buffers_, sizeof(read_buffers));
  }
}

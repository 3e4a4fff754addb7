#include "layers/linux/worker_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

constexpr std::size_t first_capacity = std::size_t{64} * 1024;

void* map_memory(std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

std::size_t whole_pages(std::size_t size) {
  constexpr std::size_t page = 4096;
  return (size + page - 1) & ~(page - 1);
}

// `memory`, of `size` bytes of which `used` hold data, moved to a mapping
// of `capacity` bytes; nullptr when memory runs out.
void* moved(void* memory, std::size_t size, [[maybe_unused]] std::size_t used,
            std::size_t capacity) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see mremap, and takes the moved pages for
  // memory that the thread which last mapped that address wrote: its
  // build copies.
  void* grown = map_memory(capacity);
  if (grown != nullptr) {
    std::memcpy(grown, memory, used);
    (void)munmap(memory, size);
  }
  return grown;
#else
  void* grown = mremap(memory, size, capacity, MREMAP_MAYMOVE);
  return grown == MAP_FAILED ? nullptr : grown;
#endif
}

}  // namespace

worker_memory::~worker_memory() {
  release_handed_over(data_, capacity_);
}

void worker_memory::hand_over(void*& memory, std::size_t& size) {
  memory = data_;
  size = capacity_;
  data_ = nullptr;
  used_ = 0;
  capacity_ = 0;
}

void release_handed_over(void* memory, std::size_t size) {
  if (memory != nullptr) {
    (void)munmap(memory, size);
  }
}

bool worker_memory::reserve(std::size_t size) {
  return data_ != nullptr || grow(whole_pages(size));
}

// Each growth takes the memory map's lock for writing, which stops every
// worker's page faults: the reservation is sized so that it is rare.
bool worker_memory::grow(std::size_t needed) {
  std::size_t capacity = capacity_ == 0 ? first_capacity : capacity_;
  while (capacity < needed) {
    capacity *= 2;
  }
  void* grown = data_ == nullptr ? map_memory(capacity) : moved(data_, capacity_, used_, capacity);
  if (grown == nullptr) {
    return false;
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

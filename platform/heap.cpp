#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>

void keep_freed_memory() {
  // glibc's largest threshold: blocks up to 32 MiB come from the heap and
  // stay there when freed.
  constexpr int largest_threshold = 32 * 1024 * 1024;
  (void)mallopt(M_MMAP_THRESHOLD, largest_threshold);
  (void)mallopt(M_TRIM_THRESHOLD, largest_threshold);
}

void* heap_alloc(std::size_t size) {
  return std::malloc(size);
}

void* heap_resize(void* block, std::size_t size) {
  return std::realloc(block, size);
}

void heap_release(void* block) {
  std::free(block);
}

#include "platform/heap.h"

#include <cstdlib>

void* heap_alloc(std::size_t size) {
  return std::malloc(size);
}

void* heap_resize(void* block, std::size_t size) {
  return std::realloc(block, size);
}

void heap_release(void* block) {
  std::free(block);
}

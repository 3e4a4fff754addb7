// The heap of the test build: the allocation numbered by the variable
// ZORVEL_TEST_FAIL_ALLOC (counting from 1) fails, every other one succeeds.
#include <malloc.h>

#include <cstdlib>

#include "platform/heap.h"

namespace {

long allocation_to_fail() {
  static const long chosen = [] {
    const char* text = std::getenv("ZORVEL_TEST_FAIL_ALLOC");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return chosen;
}

// Allocations made so far.
long allocations = 0;

bool this_one_fails() {
  return ++allocations == allocation_to_fail();
}

}  // namespace

// As the program's heap does.
void keep_freed_memory() {
  constexpr int largest_threshold = 32 * 1024 * 1024;
  (void)mallopt(M_MMAP_THRESHOLD, largest_threshold);
  (void)mallopt(M_TRIM_THRESHOLD, largest_threshold);
}

void* heap_alloc(std::size_t size) {
  return this_one_fails() ? nullptr : std::malloc(size);
}

void* heap_resize(void* block, std::size_t size) {
  return this_one_fails() ? nullptr : std::realloc(block, size);
}

void heap_release(void* block) {
  std::free(block);
}

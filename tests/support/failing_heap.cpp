// The heap of the test build: the allocation numbered by the variable
// ZORVEL_TEST_FAIL_ALLOC (counting from 1) fails, every other one succeeds.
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

void* heap_alloc(std::size_t size) {
  return this_one_fails() ? nullptr : std::malloc(size);
}

void* heap_resize(void* block, std::size_t size) {
  return this_one_fails() ? nullptr : std::realloc(block, size);
}

void heap_release(void* block) {
  std::free(block);
}

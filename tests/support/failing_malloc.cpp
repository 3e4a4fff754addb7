// Preloaded into a program (LD_PRELOAD): the C library's allocations fail
// from the one numbered by ZORVEL_TEST_FAIL_MALLOC (counting from 1) on,
// so that what the C++ library allocates fails too, wherever it is
// asked for.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

// The first allocation that fails; 0 while the variable is not read yet.
long first_failing = 0;
long allocations = 0;

bool this_one_fails() {
  if (first_failing == 0) {
    // getenv allocates nothing.
    const char* text = std::getenv("ZORVEL_TEST_FAIL_MALLOC");
    first_failing = text == nullptr ? -1 : std::strtol(text, nullptr, 10);
  }
  if (first_failing > 0 && ++allocations >= first_failing) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return this_one_fails() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  return this_one_fails() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  return this_one_fails() ? nullptr : __libc_realloc(block, size);
}

}  // extern "C"

// Heap allocation for the program's own records. Each call returns nullptr
// on failure; the caller decides what that means. A test build links a
// version that fails on request, so every allocation's failure path can run.
#pragma once

#include <cstddef>

void* heap_alloc(std::size_t size);
void* heap_resize(void* block, std::size_t size);
void heap_release(void* block);

// Heap allocation for the program's own records. Each call returns nullptr
// on failure; the caller decides what that means. A test build links a
// version that fails on request, so every allocation's failure path can run.
#pragma once

#include <cstddef>

// Keeps freed memory for the allocations that follow instead of handing
// large blocks back to the system: the program allocates and frees a few
// arrays as large as the table in turn (the readers' index, the sort's
// keys, the tree's indexes), and each page the system hands out afresh
// costs a page fault, which on a busy machine costs more than the work
// done on the page. Called once, before the snapshot.
void keep_freed_memory();

void* heap_alloc(std::size_t size);
void* heap_resize(void* block, std::size_t size);
void heap_release(void* block);

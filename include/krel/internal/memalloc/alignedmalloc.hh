#pragma once

// Heap blocks on a chosen power-of-two alignment, for the task pools and other runtime structures.
//
//   void* slab = krel::internal::krel_aligned_malloc(128, 13600);   // null when the heap is exhausted
//   ...
//   krel::internal::krel_aligned_free(slab);

#include <cstddef>

namespace krel::internal {

// A block of `size` bytes at a multiple of `alignment`, or null. A block the platform returns
// misaligned is freed and raises krel::internal::fatal_exception.
void* krel_aligned_malloc(std::size_t alignment, std::size_t size);

void krel_aligned_free(void* block);

}  // namespace krel::internal

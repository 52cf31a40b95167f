/*
 * Hands out heap blocks at a requested alignment and takes them back through free(), which accepts
 * memalign() blocks. A failed allocation reaches the caller as null, while a misaligned block is
 * freed before the throw so that it does not leak.
 */
#include <krel/internal/memalloc/alignedmalloc.hh>
#include <krel/internal/util/throw.hh>

#include <cstdint>
#include <cstdlib>
#include <malloc.h>

namespace krel::internal {

void* krel_aligned_malloc(std::size_t alignment, std::size_t size) {
  void* block = memalign(alignment, size);
  // Alignment 0 is tested before the remainder, which would otherwise divide by zero.
  if (block != nullptr && alignment != 0 && reinterpret_cast<std::uintptr_t>(block) % alignment != 0) {
    std::free(block);
    KREL_THROW_AT(fatal_exception, "src/lib/alignedmalloc", 59, "krel_aligned_malloc", "address obtained is not aligned");
  }
  return block;
}

void krel_aligned_free(void* block) { std::free(block); }

}  // namespace krel::internal

// Must not compile: task memory refuses types aligned beyond 16 bytes.

#include <krel/internal/memalloc/taskallocator.hh>

struct alignas(32) overaligned {
  char bytes[32];
};

void* refused() { return krel::internal::task_allocator::allocate_for<overaligned>(); }

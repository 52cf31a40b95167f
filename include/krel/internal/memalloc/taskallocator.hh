#pragma once

// Memory for task objects. The main thread and the runtime's threads each own a set of fixed-size
// pools (the first 50 allocator ids), so that a task made and destroyed on one thread touches no
// shared state; application threads, larger objects and later threads use the heap.
//
//   void* memory = task_allocator::allocate_for<cputask<F>>();
//   auto* made = new (memory) cputask<F>(...);
//   ...
//   made->~cputask<F>();
//   task_allocator::deallocate(made);        // any thread; pool and heap blocks alike
//
// Start-up calls init(n + 1) with n the number of CPU execution contexts, shut-down calls
// shutdown(); neither can be repeated. Every block is 8-aligned; types aligned beyond that take the
// heap, whose blocks are 16-aligned, and types aligned beyond 16 are refused at compile time.

#include <krel/internal/util/export.hh>

#include <cstddef>

namespace krel::internal {

class task_allocator {
 public:
  static constexpr std::size_t block_alignment = 8;
  static constexpr std::size_t heap_block_alignment = 16;
  // Threads whose allocator id is below this have pools.
  static constexpr std::size_t pooled_allocator_ids = 50;

  // Opens the pools: from now on the main thread and the runtime's threads of ids below 50 take
  // their blocks from sets of their own, each made at the thread's first allocation; `count` (the
  // number of execution contexts + 1) names the threads expected. Raises fatal_exception "Task
  // allocator was already initialized" on every call after the first.
  KREL_API static void init(std::size_t count);

  // A block of at least `size` bytes, 8-aligned. On an application thread, or after shutdown,
  // this is a heap block; after shutdown such a call raises fatal_exception "KREL has been shutdown
  // already.".
  KREL_API static void* allocate(std::size_t size);

  // The same as allocate, but always a heap block (16-aligned).
  KREL_API static void* allocate_heap(std::size_t size);

  // A heap array of size + 16 bytes whose header names the default allocator; returns the address
  // 16 bytes in. No state is checked.
  KREL_API static void* allocate_default(std::size_t size);

  // Gives back a block from any of the allocation functions, from any thread. After shutdown this
  // does nothing: the block's pool may be gone.
  KREL_API static void deallocate(void* block);

  // Frees every pool. Raises fatal_exception "Task allocator was not initialized" unless init ran
  // and shutdown did not. Only once no other thread allocates or releases pool blocks.
  KREL_API static void shutdown();

  // A block for one T: a pool block when T's alignment allows it, else a heap block.
  template <typename T>
  static void* allocate_for() {
    static_assert(alignof(T) <= heap_block_alignment, "task types may be aligned to 16 bytes at most");
    if constexpr (alignof(T) > block_alignment)
      return allocate_heap(sizeof(T));
    else
      return allocate(sizeof(T));
  }
};

}  // namespace krel::internal

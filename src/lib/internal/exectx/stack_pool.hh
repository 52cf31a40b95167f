#pragma once

// The stacks that execution contexts run on: mapped once, with a guard page below, and reused. A
// mapping reserves address space only; a page costs memory from the first time a body touches it.
// Each OS thread keeps a few free stacks of its own, so that a hand-over takes and gives back a
// stack without a lock; the rest wait in the process-wide pool.
//
//   context_stack* stack = take_stack(mine);     // fatal stop when no stack can be mapped
//   run_on(stack->top(), stack->size());
//   give_back_stack(mine, stack);

#include "lib/internal/exectx/sanitizers.hh"

#include <cstddef>

namespace krel::internal {

// Usable bytes of a stack. Every task body on a worker runs on such a stack, so it gets what a
// thread of the platform gets by default (1 MiB on Android), more in sanitizer builds, whose frames
// are larger. Untouched pages cost address space only.
#if defined(KREL_ADDRESS_SANITIZER) || defined(KREL_THREAD_SANITIZER)
constexpr std::size_t context_stack_size = 4 * 1024 * 1024;
#else
constexpr std::size_t context_stack_size = 1024 * 1024;
#endif

// The record of one stack, kept in its own highest bytes; the body's frames start below it.
struct context_stack {
  // The lowest usable byte (the guard page lies just below) and the usable size, record excluded.
  void* bottom() const { return m_bottom; }
  void* top() const { return const_cast<context_stack*>(this); }
  std::size_t size() const { return static_cast<std::size_t>(static_cast<char*>(top()) - static_cast<char*>(m_bottom)); }

  void* m_bottom;
  void* m_mapping;
  std::size_t m_mapped;
  context_stack* m_next_free = nullptr;  // in a free list
};

// The free stacks of one OS thread; used by that thread alone.
struct stack_cache {
  static constexpr std::size_t capacity = 8;
  context_stack* first = nullptr;
  std::size_t count = 0;
};

// A free stack: from the cache, else from the pool, else newly mapped. Running out of memory or
// mappings is a fatal stop with a message.
context_stack* take_stack(stack_cache& cache);
// Returns a stack that no context runs on any more.
void give_back_stack(stack_cache& cache, context_stack* stack);
// Hands every stack of the cache to the pool; the thread uses no stack any more.
void flush_stack_cache(stack_cache& cache);
// Unmaps every stack of the pool. Stacks still in use by contexts that never end (waiters left
// parked at exit) stay mapped.
void release_pooled_stacks();

}  // namespace krel::internal

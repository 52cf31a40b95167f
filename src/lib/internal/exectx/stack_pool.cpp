/*
 * Supplies the stacks that scheduler loops run on, and keeps used ones for reuse. A request tries
 * the calling thread's cache, then the shared pool, and maps new memory last; a returned stack
 * goes to the cache until that is full, then to the pool. Each stack's record lies inside its own
 * mapping and carries the link for both lists, so keeping a stack allocates nothing. Only the pool
 * needs the mutex.
 */
#include "lib/internal/exectx/stack_pool.hh"

#include <krel/internal/util/diagnostics.hh>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>


namespace krel::internal {

namespace {

// The stacks that no thread keeps; guarded by g_pool_mutex.
std::mutex g_pool_mutex;
context_stack* g_pool = nullptr;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

context_stack* map_stack() {
  const std::size_t page = page_size();
  // Rounds up to whole pages: with 4096-byte pages, a sum of 10000 gives 14095 / 4096 = 3 pages,
  // 12288 bytes. The guard page comes on top.
  const std::size_t usable = (context_stack_size + sizeof(context_stack) + page - 1) / page * page;
  const std::size_t mapped = usable + page;
  // No swap or commit is reserved: a page is backed from its first touch.
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
  if (mapping == MAP_FAILED) {
    // Copied at once, since later calls may overwrite errno.
    const int error = errno;
    KREL_FATAL("Could not map a stack of %zu bytes for a scheduler loop while a task waits: %s", mapped,
               std::strerror(error));
  }
  // The guard page: a body that overruns its stack faults here instead of writing over another.
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    const int error = errno;
    KREL_FATAL("Could not protect the guard page of a stack for a scheduler loop: %s", std::strerror(error));
  }
  char* const end = static_cast<char*>(mapping) + mapped;
  // The record sits at the top, aligned as the platforms' calling conventions align stacks.
  constexpr std::uintptr_t alignment = 64;
  // Rounds down, so the record stays inside the mapping: an end of 0x10000 and a 40-byte record
  // give 0xFFD8, then 0xFFC0.
  char* const record = reinterpret_cast<char*>(
      (reinterpret_cast<std::uintptr_t>(end) - sizeof(context_stack)) & ~(alignment - 1));
  return new (record) context_stack{static_cast<char*>(mapping) + page, mapping, mapped};
}

void unmap_stack(context_stack* stack) {
  // Both values are copied out first because the record disappears with the mapping it describes.
  void* const mapping = stack->m_mapping;
  const std::size_t mapped = stack->m_mapped;
  stack->~context_stack();
  munmap(mapping, mapped);
}

}  // namespace

context_stack* take_stack(stack_cache& cache) {
  if (context_stack* cached = cache.first) {
    cache.first = cached->m_next_free;
    --cache.count;
    return cached;
  }
  {
    std::lock_guard<std::mutex> hold(g_pool_mutex);
    if (context_stack* pooled = g_pool) {
      g_pool = pooled->m_next_free;
      return pooled;
    }
  }
  // Reached with the mutex released, so a slow mapping holds up no other thread.
  return map_stack();
}

void give_back_stack(stack_cache& cache, context_stack* stack) {
  if (cache.count < stack_cache::capacity) {
    stack->m_next_free = cache.first;
    cache.first = stack;
    ++cache.count;
    return;
  }
  std::lock_guard<std::mutex> hold(g_pool_mutex);
  stack->m_next_free = g_pool;
  g_pool = stack;
}

void flush_stack_cache(stack_cache& cache) {
  while (context_stack* cached = cache.first) {
    // The link is read before the push onto the pool overwrites it.
    cache.first = cached->m_next_free;
    std::lock_guard<std::mutex> hold(g_pool_mutex);
    cached->m_next_free = g_pool;
    g_pool = cached;
  }
  cache.count = 0;
}

void release_pooled_stacks() {
  context_stack* pooled;
  {
    std::lock_guard<std::mutex> hold(g_pool_mutex);
    // Detaches the whole list under the lock; the unmapping then runs without it, reading each
    // link before its stack goes.
    pooled = std::exchange(g_pool, nullptr);
  }
  while (pooled != nullptr) unmap_stack(std::exchange(pooled, pooled->m_next_free));
}

}  // namespace krel::internal

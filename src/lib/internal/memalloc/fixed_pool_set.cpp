/*
 * Implements the heap-backed default allocator and the per-thread sets of fixed-size blocks. Each
 * block's header names its owner and links it into a free list. The owning thread allocates and
 * releases on a local list without a lock; other threads push released blocks onto a remote list
 * under a spin lock. When the local list runs dry, the owner takes the whole remote list, and adds
 * a pool only if that was empty too. Pools are freed only with their set.
 */
#include <krel/internal/memalloc/alignedmalloc.hh>
#include <krel/internal/memalloc/fixed_pool_set.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/internal/util/strprintf.hh>
#include <krel/internal/util/tls.hh>

#include <cstdlib>
#include <new>

namespace krel::internal::allocatorinternal {

never_destroyed<default_allocator> thread_local_allocator::s_default_allocator;

pool::~pool() = default;

default_allocator::~default_allocator() = default;

// The heap allocation starts at the header, so free must get the header's address and not the
// block's.
void default_allocator::deallocate(void* block) { std::free(header_of(block)); }

void default_allocator::deallocate(void* block, std::size_t) { std::free(header_of(block)); }

std::string default_allocator::to_string() const { return "DEFAULT"; }

linkedlist_pool::linkedlist_pool(thread_local_fixed_pool_set* owner)
    : next(nullptr), m_slab(krel_aligned_malloc(slab_alignment, blocks_per_pool * block_size)) {
  if (m_slab == nullptr) throw std::bad_alloc();
  char* const slab = static_cast<char*>(m_slab);
  // Links the blocks in address order: block 0 points to block 1 and so on, and the last holds
  // null, which ends the list.
  for (std::size_t i = 0; i < blocks_per_pool; ++i) {
    auto* header = reinterpret_cast<block_header*>(slab + i * block_size);
    header->next_free = i + 1 < blocks_per_pool ? reinterpret_cast<block_header*>(slab + (i + 1) * block_size) : nullptr;
    header->owner = owner;
  }
}

linkedlist_pool::~linkedlist_pool() { krel_aligned_free(m_slab); }

thread_local_fixed_pool_set::thread_local_fixed_pool_set(std::size_t owner_id)
    : m_owner_id(owner_id), m_first_pool(this), m_last_pool(&m_first_pool) {
  m_local_free = m_first_pool.first_block();
}

thread_local_fixed_pool_set::~thread_local_fixed_pool_set() {
  // The first pool is a member and is destroyed with the set; only the chained pools were made
  // with new.
  for (linkedlist_pool* chained = m_first_pool.next; chained != nullptr;) {
    linkedlist_pool* const following = chained->next;
    delete chained;
    chained = following;
  }
}

void* thread_local_fixed_pool_set::allocate() {
  count(m_total_allocations);
  if (m_local_free == nullptr) take_remote_list();
  if (m_local_free == nullptr) add_pool();
  block_header* const taken = m_local_free;
  m_local_free = taken->next_free;
  // The next block's line is fetched while the caller fills this one: a block that another thread
  // released is in that thread's cache, and its link is read at the next allocation.
  if (m_local_free != nullptr) __builtin_prefetch(m_local_free, 1);
  return block_of(taken);
}

void thread_local_fixed_pool_set::take_remote_list() {
  // One lock acquisition brings back every block released remotely so far, however many there are.
  lock_remote();
  ++m_swaps;
  // The local list is empty: the exchange leaves the remote one empty.
  m_local_free = m_remote_free;
  m_remote_free = nullptr;
  unlock_remote();
}

void thread_local_fixed_pool_set::add_pool() {
  auto* fresh = new linkedlist_pool(this);
  m_last_pool->next = fresh;
  m_last_pool = fresh;
  m_pool_count.store(m_pool_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  m_local_free = fresh->first_block();
  // The allocation that made a pool counts twice.
  count(m_total_allocations);
}

void thread_local_fixed_pool_set::deallocate(void* block) { deallocate(block, tls::get_info()->allocator_id); }

void thread_local_fixed_pool_set::deallocate(void* block, std::size_t allocator_id) {
  block_header* const header = header_of(block);
  // The id must be that of the calling thread: the local list has no lock, so a wrong id would let
  // two threads change it at once.
  if (allocator_id == m_owner_id) {
    header->next_free = m_local_free;
    m_local_free = header;
    count(m_local_releases);
    return;
  }
  lock_remote();
  header->next_free = m_remote_free;
  m_remote_free = header;
  ++m_remote_releases;
  unlock_remote();
}

void thread_local_fixed_pool_set::lock_remote() const {
  std::uint8_t expected = 0;
  // Acquire: the holder before us pushed blocks whose links we are about to read or overwrite.
  while (!m_remote_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    // A failed exchange stores the value it saw in expected. Without the reset, the next try would
    // compare against 1 and succeed while another thread holds the lock.
    expected = 0;
    while (m_remote_lock.load(std::memory_order_relaxed) != 0) cpu_relax();
  }
}

void thread_local_fixed_pool_set::unlock_remote() const { m_remote_lock.store(0, std::memory_order_release); }

std::string thread_local_fixed_pool_set::to_string() const {
  // The remote counters are plain integers guarded by this lock. The other counters are relaxed
  // atomics, so the figures may come from slightly different moments. With 200 allocations counted
  // and 50 remote releases, the percentage is 25.0.
  lock_remote();
  const std::size_t remote_releases = m_remote_releases;
  const std::size_t swaps = m_swaps;
  unlock_remote();
  const std::size_t total = m_total_allocations.load(std::memory_order_relaxed);
  const float remote_percent =
      total == 0 ? 0.0f : static_cast<float>(remote_releases) / static_cast<float>(total) * 100.0f;
  return strprintf("Total allocs %zu, local deallocs %zu, extranl deallocs %zu (%2.1f percent), swaps %zu total pools %zu",
                   total, m_local_releases.load(std::memory_order_relaxed), remote_releases,
                   static_cast<double>(remote_percent), swaps, m_pool_count.load(std::memory_order_relaxed));
}

}  // namespace krel::internal::allocatorinternal

#pragma once

// The private pools of one allocator id. Its owner thread allocates and releases without locks or
// atomic read-modify-writes; any other thread releases into a side list under a one-byte lock,
// which the owner takes over in one swap when its own list runs dry.
//
//   thread_local_fixed_pool_set& mine = table_slot->set();
//   void* block = mine.allocate();                      // owner thread only
//   header_of(block)->owner->deallocate(block, id);     // any thread

#include <krel/internal/memalloc/pool.hh>
#include <krel/internal/util/never_destroyed.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace krel::internal::allocatorinternal {

class thread_local_fixed_pool_set;

// Owner-written and other-thread-written fields of a set sit on separate lines of this size (the
// adjacent-line prefetcher of x86 and the 128-byte lines of some Arm cores).
constexpr std::size_t false_sharing_range = 128;

// One slab of equal blocks, each with its header naming the owning set, in a set's chain of
// pools. Pools only grow: a slab is freed when its pool is destroyed at shut-down.
class linkedlist_pool {
 public:
  static constexpr std::size_t blocks_per_pool = 100;
  static constexpr std::size_t largest_object = 120;
  static constexpr std::size_t block_size = largest_object + sizeof(block_header);  // 136
  static constexpr std::size_t slab_alignment = 128;

  // Raises std::bad_alloc when the slab cannot be had.
  explicit linkedlist_pool(thread_local_fixed_pool_set* owner);
  ~linkedlist_pool();
  linkedlist_pool(const linkedlist_pool&) = delete;
  linkedlist_pool& operator=(const linkedlist_pool&) = delete;

  // The slab's blocks linked in address order.
  block_header* first_block() const { return static_cast<block_header*>(m_slab); }

  linkedlist_pool* next;  // the pool made after this one, or null

 private:
  void* m_slab;
};

class thread_local_fixed_pool_set final : public pool {
 public:
  // Makes the first pool; raises std::bad_alloc when its slab cannot be had.
  explicit thread_local_fixed_pool_set(std::size_t owner_id);
  ~thread_local_fixed_pool_set() override;
  thread_local_fixed_pool_set(const thread_local_fixed_pool_set&) = delete;
  thread_local_fixed_pool_set& operator=(const thread_local_fixed_pool_set&) = delete;

  // A block of up to linkedlist_pool::largest_object bytes, 8-aligned. Owner thread only.
  void* allocate();

  void deallocate(void* block) override;
  // The owner's releases go to its own list; every other thread's to the remote list.
  void deallocate(void* block, std::size_t allocator_id) override;

  // "Total allocs ..., local deallocs ..., extranl deallocs ... (... percent), swaps ... total pools ..."
  std::string to_string() const override;

 private:
  void lock_remote() const;
  void unlock_remote() const;
  void take_remote_list();
  void add_pool();

  static void count(std::atomic<std::size_t>& counter) {
    // Written by one thread only, so a load and a store suffice; atomic so that to_string may read
    // the counters from any thread.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Fixed at construction; read by every releasing thread.
  const std::size_t m_owner_id;

  // Owner thread only (and shut-down, after the owner has stopped). The counters are also read by
  // to_string on any thread.
  alignas(false_sharing_range) block_header* m_local_free = nullptr;
  std::atomic<std::size_t> m_total_allocations{0};
  std::atomic<std::size_t> m_local_releases{0};
  std::atomic<std::size_t> m_pool_count{1};
  linkedlist_pool m_first_pool;
  linkedlist_pool* m_last_pool;

  // Guarded by m_remote_lock (0 free, 1 held): taken by a compare-and-swap (acquire), given back by a
  // store (release).
  alignas(false_sharing_range) mutable std::atomic<std::uint8_t> m_remote_lock{0};
  std::size_t m_remote_releases = 0;
  std::size_t m_swaps = 0;
  block_header* m_remote_free = nullptr;
};

// What a slot of the task allocator's table holds: the set of one allocator id.
class thread_local_allocator {
 public:
  explicit thread_local_allocator(std::size_t allocator_id) : m_set(allocator_id) {}

  thread_local_fixed_pool_set& set() { return m_set; }

  // The owner named by every heap block. It exists from load to the end of the process, so that
  // blocks made before start-up and released at exit find it.
  static never_destroyed<default_allocator> s_default_allocator;

 private:
  thread_local_fixed_pool_set m_set;
};

}  // namespace krel::internal::allocatorinternal

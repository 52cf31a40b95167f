// The task allocator while it is initialised, as it is between start-up and shut-down.

#include <krel/internal/memalloc/fixed_pool_set.hh>
#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/util/tls.hh>

#include <stress.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::internal::task_allocator;
namespace allocatorinternal = krel::internal::allocatorinternal;
namespace tls = krel::internal::tls;

// Brings thread info and the allocator up once for all tests, in that order, and shuts the
// allocator down after the last one. Tests that need untouched counters therefore use a new
// thread.
class TaskAllocatorEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(tls::init_tls_info(), 0);
    task_allocator::init(3);
  }
  void TearDown() override { task_allocator::shutdown(); }
};

// Registered during static initialisation, hence before RUN_ALL_TESTS can start. Googletest takes
// ownership and deletes the object, so nothing here may.
const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new TaskAllocatorEnvironment);

// The owner is found through the block's header, not through the calling thread, so a block can be
// asked about from another thread. A heap block answers DEFAULT, a pool block the counters of its
// set. After a release the tests ask only about pool blocks.
std::string owner_text(void* block) { return allocatorinternal::header_of(block)->owner->to_string(); }

// Runs `body` on a new thread of the given kind; its fresh allocator id has a fresh set.
template <typename Body>
void on_thread(std::uint32_t kind, Body body) {
  std::thread([&] {
    tls::info* self = tls::get_info();
    self->kind = kind;
    // ASSERT_LT returns from the lambda alone: `body` is skipped and the test goes on after the
    // join. An id past the limit would use the heap, and the expected counter texts would then
    // fail for a misleading reason.
    ASSERT_LT(self->allocator_id, task_allocator::pooled_allocator_ids) << "the test ran out of pooled ids";
    body();
  }).join();
}

template <typename Body>
void on_runtime_thread(Body body) {
  on_thread(tls::thread_kind::runtime, body);
}

struct allocator_counts {
  std::size_t total, local, remote, swaps, pools;
};

// Reads the counters back out of the text. The literal words, `extranl` included, must agree
// letter for letter with to_string, because sscanf stops at the first difference. For a heap block
// nothing is converted: the expectation fails and the counts stay zero.
allocator_counts counts_of(void* block) {
  allocator_counts counts{};
  float percent = 0;
  const std::string text = owner_text(block);
  EXPECT_EQ(std::sscanf(text.c_str(),
                        "Total allocs %zu, local deallocs %zu, extranl deallocs %zu (%f percent), swaps %zu total pools %zu",
                        &counts.total, &counts.local, &counts.remote, &percent, &counts.swaps, &counts.pools),
            6)
      << text;
  return counts;
}

TEST(TaskAllocator, SmallRequestsComeFromThePoolLargerOnesFromTheHeap) {
  on_runtime_thread([] {
    // 120 bytes still fit a pool block and 128 do not, so the two requests lie on either side of
    // the bound.
    void* pooled = task_allocator::allocate(120);
    void* heap = task_allocator::allocate(128);
    EXPECT_EQ(owner_text(pooled).rfind("Total allocs 1, ", 0), 0u) << owner_text(pooled);
    EXPECT_EQ(owner_text(heap), "DEFAULT");
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pooled) % task_allocator::block_alignment, 0u);
    task_allocator::deallocate(heap);
    task_allocator::deallocate(pooled);
    // The header is read after the release: the counters belong to the set, which outlives its
    // blocks' use.
    EXPECT_EQ(owner_text(pooled), "Total allocs 1, local deallocs 1, extranl deallocs 0 (0.0 percent), swaps 0 total pools 1");
  });
}

TEST(TaskAllocator, AllocationBeyondTheFirstPoolSwapsOnceThenAddsAPool) {
  on_runtime_thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 101; ++i) blocks.push_back(task_allocator::allocate(104));
    // Request 101 finds the own list empty, swaps with a remote list that is empty too, adds a
    // pool and is counted a second time: 101 + 1 = 102 allocations, 1 swap, 2 pools.
    EXPECT_EQ(owner_text(blocks.back()),
              "Total allocs 102, local deallocs 0, extranl deallocs 0 (0.0 percent), swaps 1 total pools 2");
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (void* block : blocks) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % task_allocator::block_alignment, 0u);
      task_allocator::deallocate(block);
    }
    EXPECT_EQ(owner_text(blocks.back()),
              "Total allocs 102, local deallocs 101, extranl deallocs 0 (0.0 percent), swaps 1 total pools 2");
  });
}

// Blocks released by another thread wait on the remote list until the owner's own list is empty;
// then one swap brings them back without a new pool.
TEST(TaskAllocator, BlocksReleasedByAnotherThreadReturnToTheirOwner) {
  std::vector<void*> blocks;
  std::vector<void*> released_remotely;

  on_runtime_thread([&] {
    // Exactly one pool's worth, which empties the own list without asking for a second pool.
    for (int i = 0; i < 100; ++i) blocks.push_back(task_allocator::allocate(64));
    void* kept_local = blocks.back();
    blocks.pop_back();
    task_allocator::deallocate(kept_local);  // the local list holds this one block

    released_remotely.assign(blocks.begin(), blocks.begin() + 50);
    // The nested thread has its own allocator id, so its releases count as remote. The owner waits
    // in the join, which makes the counts below exact.
    on_runtime_thread([&] {
      for (void* block : released_remotely) task_allocator::deallocate(block);
    });
    EXPECT_EQ(owner_text(kept_local),
              "Total allocs 100, local deallocs 1, extranl deallocs 50 (50.0 percent), swaps 0 total pools 1");

    void* reused_local = task_allocator::allocate(64);
    EXPECT_EQ(reused_local, kept_local) << "the local list comes first";
    // The own list is empty again, so allocation 102 swaps in the 50 remote blocks and takes one.
    // The share becomes 50 / 102 = 49.0 percent.
    void* reused_remote = task_allocator::allocate(64);
    EXPECT_NE(std::find(released_remotely.begin(), released_remotely.end(), reused_remote), released_remotely.end());
    EXPECT_EQ(owner_text(reused_remote),
              "Total allocs 102, local deallocs 1, extranl deallocs 50 (49.0 percent), swaps 1 total pools 1");
    for (int i = 0; i < 49; ++i) task_allocator::allocate(64);  // the rest of the remote list
    EXPECT_EQ(counts_of(reused_remote).pools, 1u);
    EXPECT_EQ(counts_of(reused_remote).swaps, 1u);
  });
}

TEST(TaskAllocator, RemoteReleasesAreCountedAgainstAllAllocations) {
  on_runtime_thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(task_allocator::allocate(120));
    std::thread([&] {
      for (int i = 0; i < 50; ++i) task_allocator::deallocate(blocks[i]);  // an application thread
    }).join();
    // No block came back to the own list, so this request has to swap: 50 / 101 = 49.5 percent,
    // and the block is one of the 50.
    void* reused = task_allocator::allocate(120);
    EXPECT_NE(std::find(blocks.begin(), blocks.begin() + 50, reused), blocks.begin() + 50);
    EXPECT_EQ(owner_text(reused),
              "Total allocs 101, local deallocs 0, extranl deallocs 50 (49.5 percent), swaps 1 total pools 1");
  });
}

TEST(TaskAllocator, ApplicationThreadsUseTheHeap) {
  void* from_application = nullptr;
  on_thread(tls::thread_kind::foreign, [&] {
    from_application = task_allocator::allocate(32);
    EXPECT_EQ(owner_text(from_application), "DEFAULT");
  });
  // The releasing thread has pools of its own, yet the header must send this block back to the
  // heap.
  on_runtime_thread([&] { task_allocator::deallocate(from_application); });
}

TEST(TaskAllocator, MainThreadHasPoolsLikeARuntimeThread) {
  on_thread(tls::thread_kind::main, [] {
    void* block = task_allocator::allocate(16);
    EXPECT_EQ(owner_text(block).rfind("Total allocs 1, ", 0), 0u);
    task_allocator::deallocate(block);
  });
}

TEST(TaskAllocator, IdsFromFiftyOnUseTheHeap) {
  on_runtime_thread([] {
    tls::info* self = tls::get_info();
    const std::uint64_t own_id = self->allocator_id;
    // The first id past the limit. The kind is still runtime, so the id alone decides for the
    // heap.
    self->allocator_id = task_allocator::pooled_allocator_ids;
    void* heap = task_allocator::allocate(16);
    EXPECT_EQ(owner_text(heap), "DEFAULT");
    task_allocator::deallocate(heap);
    // The last id that still has a set, which pins the bound from the other side.
    self->allocator_id = task_allocator::pooled_allocator_ids - 1;
    void* pooled = task_allocator::allocate(16);
    EXPECT_NE(owner_text(pooled), "DEFAULT");
    task_allocator::deallocate(pooled);
    self->allocator_id = own_id;
  });
}

// At 16 bytes this would fit a pool block, as allocate(16) does, so only its alignment can send it
// to the heap.
struct alignas(16) sixteen_aligned {
  long double value;
};
// Twelve pointers of 8 bytes take 96, below the 120 that a pool block still serves.
struct eight_aligned {
  void* words[12];
};

TEST(TaskAllocator, TypesAlignedBeyondEightTakeTheHeap) {
  on_runtime_thread([] {
    // Several in a row: pool blocks alternate between 16-aligned and only 8-aligned addresses.
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
      void* sixteen = task_allocator::allocate_for<sixteen_aligned>();
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sixteen) % 16, 0u);
      EXPECT_EQ(owner_text(sixteen), "DEFAULT");
      void* eight = task_allocator::allocate_for<eight_aligned>();
      EXPECT_NE(owner_text(eight), "DEFAULT");
      blocks.push_back(sixteen);
      blocks.push_back(eight);
    }
    for (void* block : blocks) task_allocator::deallocate(block);
  });
  on_thread(tls::thread_kind::foreign, [] {
    void* sixteen = task_allocator::allocate_for<sixteen_aligned>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sixteen) % 16, 0u);
    task_allocator::deallocate(sixteen);
  });
}

// A thread's set is made by its first allocation. Threads that make theirs at the same moment, and
// then release into each other's sets at once, each get a set of their own that counts exactly
// what was done with it.
TEST(TaskAllocator, SetsMadeAtOnceByFirstAllocations) {
  constexpr int threads = 6;
  krel_test::start_line first_allocation(threads);
  // Each thread goes on to read its neighbour's slot in `firsts`, so none may pass this line
  // before all six are written.
  krel_test::start_line release_to_neighbour(threads);
  std::vector<void*> firsts(threads);
  std::vector<std::thread> racing;
  for (int t = 0; t < threads; ++t)
    racing.emplace_back([&, t] {
      tls::info* self = tls::get_info();
      self->set_krel_thread();
      // This has to be EXPECT, not ASSERT: an early return would leave both start lines one
      // arrival short for the other threads.
      EXPECT_LT(self->allocator_id, task_allocator::pooled_allocator_ids) << "the test ran out of pooled ids";
      first_allocation.arrive();
      firsts[t] = task_allocator::allocate(120);
      release_to_neighbour.arrive();
      // Thread 5 wraps round to slot 0. Each block is released once, by a thread that does not own
      // it: local 0, remote 1.
      task_allocator::deallocate(firsts[(t + 1) % threads]);
    });
  for (std::thread& done : racing) done.join();

  std::set<const allocatorinternal::pool*> sets;
  for (void* block : firsts) {
    sets.insert(allocatorinternal::header_of(block)->owner);
    const allocator_counts counts = counts_of(block);
    EXPECT_EQ(counts.total, 1u);
    EXPECT_EQ(counts.local, 0u);
    EXPECT_EQ(counts.remote, 1u);
    EXPECT_EQ(counts.swaps, 0u);
    EXPECT_EQ(counts.pools, 1u);
  }
  EXPECT_EQ(sets.size(), static_cast<std::size_t>(threads));
}

// Owners allocate while other threads release into their sets: nothing is handed out twice, no
// block is lost, and every set accounts for exactly what was done with it.
TEST(TaskAllocator, OwnersAndRemoteReleasersAtOnce) {
  constexpr int threads = 4;
  constexpr int blocks_per_thread = 20000;
  struct mailbox {
    std::mutex lock;
    std::deque<void*> blocks;
    bool closed = false;
  };
  std::vector<mailbox> mailboxes(threads);
  std::mutex live_lock;
  // Blocks handed out and not yet released, guarded by live_lock. A failed insert means a block
  // was handed out twice, a failed erase that it was released twice.
  std::set<void*> live;
  std::atomic<int> pattern_errors{0};
  std::atomic<long> released{0};
  std::vector<void*> witnesses(threads);  // one block per set kept until the end, to reach its counts
  // Element o counts the blocks of thread o that the next thread released. Only that next thread
  // writes it, and it is read after the joins, so it needs no atomic.
  std::vector<long> remote_releases_made(threads, 0);

  // Fills 15 words, 120 bytes, so that each word xor its index gives word 0. With owner 1 and
  // serial 5, word 0 is 0x100000005 and word 3 is 0x100000006; xor 3 turns that back into word 0.
  auto stamp = [](void* block, int owner, int serial) {
    auto* words = static_cast<std::uint64_t*>(block);
    for (int w = 0; w < 15; ++w) words[w] = (std::uint64_t(owner) << 32) ^ std::uint64_t(serial) ^ std::uint64_t(w);
  };
  auto stamped_intact = [](void* block) {
    const auto* words = static_cast<const std::uint64_t*>(block);
    for (int w = 1; w < 15; ++w)
      if ((words[w] ^ std::uint64_t(w)) != words[0]) return false;
    return true;
  };
  // The block leaves `live` before it is deallocated. The other way round, its owner could hand it
  // out again and insert it while the old entry is still there, which would count as an error.
  auto release = [&](void* block) {
    if (!stamped_intact(block)) ++pattern_errors;
    {
      const std::lock_guard<std::mutex> guard(live_lock);
      if (live.erase(block) != 1) ++pattern_errors;
    }
    task_allocator::deallocate(block);
    released.fetch_add(1, std::memory_order_relaxed);
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      tls::info* self = tls::get_info();
      self->set_krel_thread();
      ASSERT_LT(self->allocator_id, task_allocator::pooled_allocator_ids);
      witnesses[t] = task_allocator::allocate(120);
      mailbox& next = mailboxes[(t + 1) % threads];
      mailbox& mine = mailboxes[t];
      for (int i = 0; i < blocks_per_thread; ++i) {
        void* block = task_allocator::allocate(120);
        {
          const std::lock_guard<std::mutex> guard(live_lock);
          if (!live.insert(block).second) ++pattern_errors;
        }
        stamp(block, t, i);
        // With 20000 blocks the owner releases 6667 itself (i = 0, 3, ..., 19998) and passes 13333
        // on.
        if (i % 3 == 0) {
          release(block);  // the owner's own release
        } else {
          const std::lock_guard<std::mutex> guard(next.lock);
          next.blocks.push_back(block);
        }
        std::deque<void*> arrived;
        {
          const std::lock_guard<std::mutex> guard(mine.lock);
          arrived.swap(mine.blocks);
        }
        for (void* block_of_other : arrived) release(block_of_other);
        // Mailbox t is filled by thread t - 1. Adding `threads` keeps the index from going
        // negative: t = 0 gives (0 + 4 - 1) % 4 = 3.
        remote_releases_made[(t + threads - 1) % threads] += static_cast<long>(arrived.size());
      }
      {
        const std::lock_guard<std::mutex> guard(next.lock);
        // Set after the last push and before this thread waits on its own mailbox, so the ring of
        // threads cannot wait on itself.
        next.closed = true;
      }
      // `closed` is read under the same lock as the swap, so the round that sees it true has also
      // taken the last blocks, and releases them before the loop ends.
      for (bool closed = false; !closed;) {
        std::deque<void*> arrived;
        {
          const std::lock_guard<std::mutex> guard(mine.lock);
          arrived.swap(mine.blocks);
          closed = mine.closed;
        }
        for (void* block_of_other : arrived) release(block_of_other);
        remote_releases_made[(t + threads - 1) % threads] += static_cast<long>(arrived.size());
      }
    });
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(pattern_errors.load(), 0);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(released.load(), long{threads} * blocks_per_thread);
  for (int t = 0; t < threads; ++t) {
    const allocator_counts counts = counts_of(witnesses[t]);
    // Each pool after the first counted its allocation twice.
    EXPECT_EQ(counts.total - (counts.pools - 1), std::size_t{blocks_per_thread} + 1) << t;
    EXPECT_EQ(counts.remote, static_cast<std::size_t>(remote_releases_made[t])) << t;
    // The witness is still held here, so the releases add up to one less than the allocations.
    EXPECT_EQ(counts.local + counts.remote, std::size_t{blocks_per_thread}) << t;
    task_allocator::deallocate(witnesses[t]);
  }
}

// Several threads release into one set at once while its owner allocates and takes their releases
// back: every block is handed out once at a time, and none is lost (once every release is done, the
// owner gets back every block of its pools without a new pool).
TEST(TaskAllocator, ManyThreadsReleaseIntoOneSetWhileItsOwnerAllocates) {
  constexpr int releasers = 4;
  constexpr int batch = 64;
  const int rounds = static_cast<int>(krel_test::stress_size(2000));
  struct entry {
    void* block;
    std::uint64_t serial;
  };
  struct mailbox {
    std::mutex lock;
    std::vector<entry> entries;
    bool closed = false;
  };
  std::vector<mailbox> mailboxes(releasers);
  std::atomic<int> overwritten{0};
  std::atomic<long> released{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < releasers; ++r)
    threads.emplace_back([&, r] {
      for (bool closed = false; !closed;) {
        std::vector<entry> taken;
        {
          const std::lock_guard<std::mutex> guard(mailboxes[r].lock);
          taken.swap(mailboxes[r].entries);
          closed = mailboxes[r].closed;
        }
        for (const entry& e : taken) {
          if (*static_cast<const std::uint64_t*>(e.block) != e.serial) overwritten.fetch_add(1);
          task_allocator::deallocate(e.block);
        }
        released.fetch_add(static_cast<long>(taken.size()));
        if (taken.empty()) std::this_thread::yield();
      }
    });
  on_runtime_thread([&] {
    void* const witness = task_allocator::allocate(120);
    std::uint64_t serial = 0;
    for (int round = 0; round < rounds; ++round) {
      mailbox& to = mailboxes[round % releasers];
      std::vector<entry> made;
      for (int i = 0; i < batch; ++i) {
        void* block = task_allocator::allocate(120);
        *static_cast<std::uint64_t*>(block) = ++serial;
        made.push_back({block, serial});
      }
      // The batch is made before the lock is taken, and the guard ends with the round, so a
      // releaser waits only while entries are copied.
      const std::lock_guard<std::mutex> guard(to.lock);
      to.entries.insert(to.entries.end(), made.begin(), made.end());
    }
    for (mailbox& m : mailboxes) {
      const std::lock_guard<std::mutex> guard(m.lock);
      m.closed = true;
    }
    // Joined inside the owner's body, because the counts and the recovery below need every release
    // to have finished.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overwritten.load(), 0) << "a block was handed out while it was still in use";
    EXPECT_EQ(released.load(), long{rounds} * batch);

    const allocator_counts before = counts_of(witness);
    EXPECT_EQ(before.remote, std::size_t(rounds) * batch);
    std::vector<void*> every_block;
    std::set<void*> distinct;
    // Asks for each block of the existing pools except the witness: with 3 pools, 3 * 100 - 1 =
    // 299. One lost block would make the last request add a pool.
    for (std::size_t i = 0; i + 1 < before.pools * 100; ++i) {
      every_block.push_back(task_allocator::allocate(120));
      distinct.insert(every_block.back());
    }
    EXPECT_EQ(distinct.size(), every_block.size());
    EXPECT_EQ(counts_of(witness).pools, before.pools) << "released blocks were lost";
    for (void* block : every_block) task_allocator::deallocate(block);
    task_allocator::deallocate(witness);
  });
}

}  // namespace

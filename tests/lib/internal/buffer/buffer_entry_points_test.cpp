// Through libkrel.so, as the applications' buffer code sees the library.
#include <krel/krel.hh>

#include "buffer_test_support.hh"
#include "stress.hh"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace krel::internal;
using krel_test::counting_arena;
using krel_test::foreign_arena;
using krel_test::hook_log;
using krel_test::test_region;
using krel_test::what_thrown;
using calls = std::vector<std::string>;

TEST(BufferEntryPoints, OnePolicyForEveryThread) {
  constexpr int threads = 8;
  std::array<bufferpolicy*, threads> seen{};
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      // A start gate: each thread counts itself in and spins until all eight have arrived, so
      // their first calls fall close together, where an unsafe first initialisation is likeliest
      // to show.
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      // Each thread writes only its own element, and the joins below order these writes before the
      // comparison, so no lock is needed.
      seen[t] = get_current_bufferpolicy();
    });
  for (std::thread& caller : callers) caller.join();
  ASSERT_NE(seen[0], nullptr);
  for (bufferpolicy* policy : seen) EXPECT_EQ(policy, seen[0]);
}

TEST(BufferEntryPoints, HostPointerOfANewBufferIsOwnedStorageOfItsSize) {
  bufferstate state(48);
  // The new record has no arena yet. This call puts one into slot 0, gives it 48 bytes and marks
  // it valid; the repeated call at the end finds it valid and returns the same address.
  void* host = get_or_create_host_accessible_data_ptr(&state);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(state.arenas[0], nullptr);
  EXPECT_EQ(state.arenas[0]->get_alloc_type(), arena::owned);
  EXPECT_EQ(state.arenas[0]->get_size(), 48u);
  EXPECT_TRUE(state.valid[0]);
  std::memset(host, 0, 48);  // ASan: 48 bytes long
  EXPECT_EQ(get_or_create_host_accessible_data_ptr(&state), host);
}

TEST(BufferEntryPoints, PreallocatedMemoryIsTheHostCopyAndIsNeverFreed) {
  // Declared outside the inner block, so it is still alive when the record and its arena are
  // destroyed at the closing brace.
  std::array<unsigned char, 32> application_memory{};
  {
    bufferstate state(application_memory.size());
    setup_preallocated_buffer_data(&state, application_memory.data(), application_memory.size());
    EXPECT_EQ(state.arenas[0]->get_alloc_type(), arena::external);
    EXPECT_TRUE(state.valid[0]);
    EXPECT_EQ(get_or_create_host_accessible_data_ptr(&state), application_memory.data());
    EXPECT_EQ(state.arenas[0]->get_alloc_type(), arena::external) << "nothing allocated";
  }  // ASan: freeing the stack memory would be reported

  bufferstate without_memory(16);
  // With a null address there is nothing to borrow. The first host access then allocates storage
  // that the arena owns, and the second returns the same pointer.
  setup_preallocated_buffer_data(&without_memory, nullptr, 16);
  void* host = get_or_create_host_accessible_data_ptr(&without_memory);
  EXPECT_NE(host, nullptr);
  EXPECT_EQ(without_memory.arenas[0]->get_alloc_type(), arena::owned);
  EXPECT_EQ(get_or_create_host_accessible_data_ptr(&without_memory), host);
}

TEST(BufferEntryPoints, MainMemoryRegionIsTheBuffersValidFirstArena) {
  std::array<unsigned char, 8> region_memory{};
  test_region region(internal_memregion::main_memory, region_memory.data());
  bufferstate state(8);
  // The region's own memory becomes the host copy: the arena borrows it, and the host pointer is
  // the region's address, not that of a duplicate.
  setup_memregion_buffer_data(&state, &region, 8);
  EXPECT_EQ(state.arenas[0]->get_alloc_type(), arena::external);
  EXPECT_TRUE(state.valid[0]);
  EXPECT_EQ(get_or_create_host_accessible_data_ptr(&state), region_memory.data());
}

TEST(BufferEntryPoints, OtherRegionTypesAreFatalStops) {
  struct row {
    int type;
    const char* stop;
  };
  const row rows[] = {{internal_memregion::ion_memory, "buffers:421 ion support is not enabled"},
                      {internal_memregion::gl_interop_memory, "buffers:432 gl-interop support is not enabled"},
                      {0, "buffers:404 none memregion should not have been created"}};
  for (const row& one : rows) {
    test_region region(one.type, nullptr);
    bufferstate state(8);
    // EXPECT_EXIT runs the statement in a child process, so the stop ends only that child and the
    // loop goes on to the next row. The expected text is a pattern searched for in the child's
    // error output.
    EXPECT_EXIT(setup_memregion_buffer_data(&state, &region, 8), testing::ExitedWithCode(1),
                std::string("'unsafe_create_arena_with_memregion_initial_data' at src/lib/internal/buffer/") +
                    one.stop);
  }
}

TEST(BufferEntryPoints, MakingTheHostCopyTheOnlyOneInvalidatesTheOthers) {
  // Comes first so that it is destroyed last; the arenas in the records below keep a reference to
  // it and write to it.
  hook_log log;
  bufferstate only_host(8);
  // No other arena is valid, so the call has nothing to do: no hook runs and the host keeps its
  // flag, even without storage.
  only_host.arenas[0] = new counting_arena(log, "host");
  only_host.valid[0] = true;
  invalidate_non_host_arenas(&only_host);
  EXPECT_EQ(log.calls, calls{});
  EXPECT_TRUE(only_host.valid[0]);

  bufferstate two(8);
  two.arenas[0] = new counting_arena(log, "host");
  // With storage and a valid flag the host needs no copy, so the hook of the arena in slot 1 is
  // the only one called.
  two.arenas[0]->allocate(8);
  two.valid[0] = true;
  two.arenas[1] = new foreign_arena(log, "other");
  two.valid[1] = true;
  invalidate_non_host_arenas(&two);
  EXPECT_EQ(log.calls, calls{"other.invalidate"});
  EXPECT_TRUE(two.valid[0]);
  EXPECT_FALSE(two.valid[1]);

  bufferstate no_host_storage(8);
  no_host_storage.arenas[0] = new counting_arena(log, "bare");
  no_host_storage.arenas[1] = new foreign_arena(log, "valid");
  // The only valid contents are in slot 1. They are given up without an exception, and slot 0 must
  // not be marked valid, since nothing was copied into it.
  no_host_storage.valid[1] = true;
  log.calls.clear();
  invalidate_non_host_arenas(&no_host_storage);  // no copy is possible into a host without storage
  EXPECT_EQ(log.calls, calls{"valid.invalidate"});
  EXPECT_FALSE(no_host_storage.valid[0]);
}

TEST(BufferEntryPoints, PolicyIsReachedThroughItsVirtualOperations) {
  bufferstate state(8);
  bufferpolicy* policy = get_current_bufferpolicy();
  // Serves only through its address: the policy identifies requestors by pointer, and the value is
  // never looked at.
  const char reader = 0;
  const acquire_result got =
      policy->request_acquire_action(&state, &reader, executor_device::cpu, action_t::read, acquire_step::register_and_prepare);
  ASSERT_TRUE(got.acquired);
  EXPECT_EQ(got.granted_arena, state.arenas[0]);
  policy->release_action(&state, &reader);
  // Comes after the release, because an arena that a requestor still holds is not removed.
  policy->remove_device_arena(&state, executor_device::cpu);
  EXPECT_EQ(state.arenas[0], nullptr);
  EXPECT_EQ(state.to_string(), "[0=((nil) I UB) 1=((nil) I UB) 2=((nil) I UB) 3=((nil) I UB) 4=((nil) I UB) ]");
}

// Counts the buffers-acquired event while it lives.
class acquisitions_counted {
 public:
  // The callback captures this, so the object must stay at its address while registered; the
  // atomic member already rules out copying and moving it.
  acquisitions_counted()
      : m_registration(krel::events::add_callback<krel::events::buffers_acquired>(
            [this](const krel::events::buffers_acquired&) { m_count.fetch_add(1, std::memory_order_relaxed); })) {}
  ~acquisitions_counted() { krel::events::remove_callback(m_registration); }
  int count() const { return m_count.load(std::memory_order_relaxed); }

 private:
  // Declared before the registration, so the counter is initialised before the callback can run.
  std::atomic<int> m_count{0};
  krel::events::registration m_registration;
};

TEST(BufferAcquireSet, WithoutBuffersItIsAcquiredAtOnceAndReportsIt) {
  acquisitions_counted events;
  const char task = 0;
  // A null list is accepted together with a count of zero: there is nothing to wait for, and the
  // event is still reported exactly once.
  buffer_acquire_set none(&task, executor_device::cpu, nullptr, 0);
  none.acquire();
  EXPECT_EQ(events.count(), 1);
  none.release();
}

TEST(BufferAcquireSet, ABufferNamedTwiceIsAcquiredOnceForBothAccesses) {
  bufferstate state(8);
  const char task = 0;
  // Requested one by one, the second entry would be blocked by the first, since a requestor's own
  // read entry conflicts with its write. The set therefore has to merge the two into one
  // read_write entry and give both requests its arena.
  buffer_request requests[] = {{&state, action_t::read}, {&state, action_t::write}};
  buffer_acquire_set set(&task, executor_device::cpu, requests, 2);
  set.acquire();
  ASSERT_EQ(state.requestors.size(), 1u);
  EXPECT_EQ(state.requestors.begin()->access, buffer_acquire_info::read_write_access);
  EXPECT_NE(requests[0].granted_arena, nullptr);
  EXPECT_EQ(requests[1].granted_arena, requests[0].granted_arena);
  // Release also clears granted_arena in the caller's array, so a stale pointer cannot be used by
  // mistake afterwards.
  set.release();
  EXPECT_TRUE(state.requestors.empty());
  EXPECT_EQ(requests[0].granted_arena, nullptr);
}

TEST(BufferAcquireSet, WaitsUntilABlockingHolderReleasesAndHoldsNothingMeanwhile) {
  bufferstate first(8), second(8);
  const char holder = 0, task = 0;
  bufferpolicy* policy = get_current_bufferpolicy();
  // The test takes the second buffer for writing itself, so the waiter's set cannot be completed
  // until this entry is released.
  ASSERT_TRUE(policy->request_acquire_action(&second, &holder, executor_device::cpu, action_t::write,
                                             acquire_step::register_and_prepare)
                  .acquired);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    buffer_request requests[] = {{&first, action_t::write}, {&second, action_t::read}};
    buffer_acquire_set set(&task, executor_device::cpu, requests, 2);
    set.acquire();
    acquired.store(true);
  });
  // While the holder has the second buffer, the waiter may take the first only for a moment.
  const char other = 0;
  krel_test::wait_until([&] {
    // A write request on the first buffer is refused as long as the waiter has an entry there. It
    // succeeds only at a moment when the waiter holds nothing of that buffer.
    const acquire_result writer = policy->request_acquire_action(&first, &other, executor_device::cpu,
                                                                 action_t::write, acquire_step::register_and_prepare);
    // Handed back at once, since this entry would otherwise block the waiter's own write to the
    // first buffer.
    if (writer.acquired) policy->release_action(&first, &other);
    return writer.acquired;
  }, "the first buffer free between two attempts of the waiter");
  EXPECT_FALSE(acquired.load());
  policy->release_action(&second, &holder);
  // The set is destroyed after the flag is stored, when the lambda ends. Joining first means that
  // its destructor has run before the requestor lists are read.
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(first.requestors.empty() && second.requestors.empty()) << "the set released at its end";
}

TEST(BufferAcquireSet, AFailedAcquisitionLeavesNothingHeld) {
  hook_log log;
  bufferstate clean(8), broken(8);
  broken.arenas[0] = new counting_arena(log, "stale");  // not valid, and the valid copy cannot be copied
  broken.arenas[1] = new foreign_arena(log, "other");
  broken.valid[1] = true;
  const char task = 0;
  // Whichever buffer is handled first, neither may keep an entry: the one already granted has to
  // be given back, and so does the one whose preparation threw.
  buffer_request requests[] = {{&clean, action_t::write}, {&broken, action_t::read}};
  buffer_acquire_set set(&task, executor_device::cpu, requests, 2);
  EXPECT_THROW(set.acquire(), fatal_exception);
  EXPECT_TRUE(clean.requestors.empty());
  EXPECT_TRUE(broken.requestors.empty()) << "the entry of the failed request is gone too";
}

TEST(BufferAcquireSet, AnExceptionFromTheEventCallbackLeavesNothingHeld) {
  // Makes acquire fail at its last step, when the buffer is already granted and the event is being
  // reported.
  auto throwing = krel::events::add_callback<krel::events::buffers_acquired>(
      [](const krel::events::buffers_acquired&) { throw std::runtime_error("callback"); });
  bufferstate state(8);
  const char task = 0;
  buffer_request request{&state, action_t::write};
  buffer_acquire_set set(&task, executor_device::cpu, &request, 1);
  EXPECT_THROW(set.acquire(), std::runtime_error);
  // Removed before the remaining check, as it would otherwise throw into every later acquisition
  // in this process.
  krel::events::remove_callback(throwing);
  EXPECT_TRUE(state.requestors.empty());
}

// Many tasks acquire random sets of a few buffers at once. Writers add one to the counter that
// each of their buffers holds; everybody checks that no writer shares a buffer with anyone. At the
// end every counter equals the number of write grants of its buffer: no grant was lost, none
// overlapped another (ThreadSanitizer also sees any access that the grants do not order).
TEST(BufferAcquireSet, ConcurrentAcquisitionsKeepExclusiveAccessExact) {
  constexpr int buffers = 4;
  constexpr int threads = 8;
  const int rounds = static_cast<int>(krel_test::stress_size(20000));
  std::vector<std::unique_ptr<bufferstate>> states;
  for (int b = 0; b < buffers; ++b) {
    states.push_back(std::make_unique<bufferstate>(sizeof(std::uint64_t)));
    // The first host access allocates the storage, and zeroing it starts the counter. No grant is
    // needed, because no other thread exists yet.
    std::memset(get_or_create_host_accessible_data_ptr(states.back().get()), 0, sizeof(std::uint64_t));
  }
  std::array<std::atomic<int>, buffers> writers_inside{}, readers_inside{};
  std::atomic<int> overlaps{0};
  // One row for each thread, so the tallies need no lock. The address of a row also serves as that
  // thread's requestor.
  std::vector<std::array<std::uint64_t, buffers>> writes(threads);
  std::vector<std::thread> tasks;
  for (int t = 0; t < threads; ++t)
    tasks.emplace_back([&, t] {
      // Fixed seeds make each thread's choices repeatable, though not the interleaving. This
      // engine turns seed 0 into 1, so seeding with t alone would give threads 0 and 1 the same
      // sequence.
      std::minstd_rand random(t + 1);
      writes[t].fill(0);
      for (int round = 0; round < rounds; ++round) {
        buffer_request requests[3];
        const std::size_t count = 1 + random() % 3;
        std::array<bool, buffers> uses{}, writes_to{};
        std::array<std::uint64_t*, buffers> counter{};
        int chosen[3];
        for (std::size_t i = 0; i < count; ++i) {
          // Picks may repeat. With 2, 2, 0 the set holds three requests but only two buffers,
          // which exercises the merging of duplicates under load.
          chosen[i] = static_cast<int>(random() % buffers);
          requests[i] = {states[chosen[i]].get(), static_cast<action_t>(random() % 3)};
          uses[chosen[i]] = true;
          // One writing request is enough: a buffer picked once to read and once to write counts
          // as written, just as the merged entry has write access.
          writes_to[chosen[i]] = writes_to[chosen[i]] || requests[i].access != action_t::read;
        }
        buffer_acquire_set set(&writes[t], executor_device::cpu, requests, count);
        set.acquire();
        // The arenas are known only after acquire. A buffer picked twice gets the same pointer
        // stored twice.
        for (std::size_t i = 0; i < count; ++i)
          counter[chosen[i]] = static_cast<std::uint64_t*>(requests[i].granted_arena->get_ptr());
        // Walks over buffers, not requests, so a buffer named twice is still counted once for this
        // round.
        for (int b = 0; b < buffers; ++b) {
          if (!uses[b]) continue;
          if (writes_to[b]) {
            // A writer counts itself in before it looks for readers, and a reader counts itself in
            // before it looks for writers. With these sequentially consistent operations, at least
            // one of two overlapping tasks sees the other.
            if (writers_inside[b].fetch_add(1) != 0 || readers_inside[b].load() != 0) overlaps.fetch_add(1);
            // Deliberately not atomic: two writers inside at once could lose an increment, and the
            // final comparison would then fail.
            ++*counter[b];
            ++writes[t][b];
          } else {
            readers_inside[b].fetch_add(1);
            if (writers_inside[b].load() != 0) overlaps.fetch_add(1);
            // The volatile target keeps the otherwise unused read from being optimised away, so a
            // race with a writer stays observable.
            volatile std::uint64_t seen = *counter[b];
            (void)seen;
          }
        }
        // Counts out before the release. Once the set is released another task may rightly enter,
        // and a count not yet taken back would look like an overlap.
        for (int b = 0; b < buffers; ++b)
          if (uses[b]) (writes_to[b] ? writers_inside : readers_inside)[b].fetch_sub(1);
        set.release();
      }
    });
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (int b = 0; b < buffers; ++b) {
    std::uint64_t granted = 0;
    for (int t = 0; t < threads; ++t) granted += writes[t][b];
    // Without any write the next check would pass as 0 == 0 and show nothing.
    EXPECT_GT(granted, 0u);
    EXPECT_EQ(*static_cast<std::uint64_t*>(get_or_create_host_accessible_data_ptr(states[b].get())), granted)
        << "buffer " << b;
    EXPECT_TRUE(states[b]->requestors.empty());
  }
}

}  // namespace

/*
 * Checks the set of queues that workers share: how it is built and numbered, how its wake steps
 * move a counter under a mutex, and how its main deque hands out entries. The tests read the set's
 * members directly, and apart from the threaded ones they run on the calling thread alone. Entries
 * are plain numbers cast to task pointers, so a test can tell exactly which one came back. The
 * test of the process-wide set needs the global pointer to be null at its start and leaves it null
 * again.
 */
#include "lib/internal/scheduler/task_queue.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/events.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using krel::internal::task;
using krel::internal::task_deque;
using krel::internal::task_queue;
using krel::internal::task_queue_list;
namespace steal_ids = krel::internal::steal_ids;

// The pointer refers to no object, so it may be compared but not followed. Values must be nonzero:
// 0 would turn into the null that steal() gives when it took nothing.
task* entry(std::uint64_t value) { return reinterpret_cast<task*>(static_cast<std::uintptr_t>(value)); }
std::uint64_t value_of(task* taken) { return reinterpret_cast<std::uintptr_t>(taken); }

TEST(TaskQueueList, AnnouncesItselfBeforeItMakesTheWorkerDeques) {
  std::vector<krel::events::task_queue_set_built> records;
  const krel::events::registration watching = krel::events::add_callback<krel::events::task_queue_set_built>(
      [&records](const krel::events::task_queue_set_built& built) { records.push_back(built); });
  task_queue_list queues(4);
  // The callback holds a reference to the local records, so it is removed before they go out of
  // scope.
  krel::events::remove_callback(watching);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].queue_count, 8u);
  EXPECT_EQ(records[0].shared_queue_steal_id, 0u);
  EXPECT_EQ(records[0].main_deque_steal_id, 4u);
  EXPECT_EQ(records[0].first_worker_deque_steal_id, 5u);
}

TEST(TaskQueueList, HoldsOneDequePerWorkerAndAQuietSleepState) {
  task_queue_list queues(4);
  ASSERT_EQ(queues.deques.size(), 4u);
  // Starting from the main deque, four worker deques bring the set to 5 only if no two of them are
  // the same object.
  std::set<task_deque*> distinct{&queues.main_deque};
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_NE(queues.deques[k], nullptr);
    distinct.insert(queues.deques[k].get());
    EXPECT_EQ(&queues.deque_of(steal_ids::first_worker_deque + k), queues.deques[k].get());
  }
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(&queues.deque_of(steal_ids::main_deque), &queues.main_deque);
  EXPECT_EQ(queues.last_seen, std::vector<std::uint64_t>(4, 0));
  EXPECT_EQ(queues.notification_counter, 0u);
  EXPECT_EQ(queues.sleeper_count.load(), 0u);
  for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(queues.take_queue_number(), k);
}

TEST(TaskQueueListDeathTest, MoreWorkersThanDequesIsFatal) {
  task_queue_list queues(1);
  EXPECT_EQ(queues.take_queue_number(), 0u);
  // Number 0 was the only valid one for a single worker, so the second call asks for number 1 and
  // ends the process.
  EXPECT_DEATH(queues.take_queue_number(), "queue number 1 is beyond the 1 worker deques");
}

TEST(TaskQueueList, WorkerRecordNamesItsOwnDeque) {
  task_queue_list queues(3);
  const std::uint64_t k = 2;
  task_queue mine(queues, k, 12345, {4, 5, 6});
  EXPECT_EQ(mine.deque, queues.deques[k].get());
  EXPECT_EQ(mine.list, &queues);
  // Worker deques are numbered from 5, so worker 2 has 5 + 2 = 7.
  EXPECT_EQ(mine.steal_id, 7u);
  EXPECT_EQ(mine.generator_state, 12345u);
  EXPECT_EQ(mine.steal_order, (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(mine.resume_position, 0u);
}

// A worker counted as a sleeper waits until the counter moves; one wake step moves it and wakes
// the worker.
TEST(TaskQueueList, WakeStepWakesACountedSleeper) {
  task_queue_list queues(1);
  std::thread sleeper([&] {
    // The mutex is held from reading the counter until wait() releases it, so a wake step under
    // the same mutex cannot slip in between unnoticed.
    std::unique_lock<std::mutex> hold(queues.mutex);
    const std::uint64_t seen = queues.notification_counter;
    queues.sleeper_count.fetch_add(1, std::memory_order_relaxed);
    queues.condition.wait(hold, [&] { return queues.notification_counter != seen; });
    queues.sleeper_count.fetch_sub(1, std::memory_order_relaxed);
  });
  krel_test::wait_until([&] {
    // Seeing the count at 1 while holding the mutex proves that the sleeper has released it inside
    // wait(), so the wake step below meets a thread that is really waiting.
    std::lock_guard<std::mutex> hold(queues.mutex);
    return queues.sleeper_count.load(std::memory_order_relaxed) == 1;
  });
  queues.announce_work();
  sleeper.join();
  EXPECT_EQ(queues.notification_counter, 1u);
  EXPECT_EQ(queues.sleeper_count.load(), 0u);
}

TEST(TaskQueueList, NotifyAllIsOneWakeStepOnTheProcessWideSet) {
  ASSERT_EQ(krel::internal::get_task_queue_list(), nullptr);
  // With no set installed, the call has to return without touching one.
  krel::internal::notify_all(3);

  task_queue_list queues(2);
  krel::internal::g_task_queue_list.store(&queues);
  krel::internal::notify_all(0);
  krel::internal::notify_all(7);
  // The set is a local object, so the global pointer is cleared before it is destroyed. The
  // counter ends at 2: one step per call, whether the argument was 0 or 7.
  krel::internal::g_task_queue_list.store(nullptr);
  EXPECT_EQ(queues.notification_counter, 2u);
}

// Several threads push on the main deque at once (the main thread and token posts from anywhere)
// while workers steal: every entry arrives exactly once.
TEST(TaskQueueList, MainDequeTakesPushesFromManyThreads) {
  constexpr int pusher_count = 4;
  constexpr int thief_count = 4;
  const std::uint64_t per_pusher = krel_test::stress_size(100000);
  const std::uint64_t total = per_pusher * pusher_count;
  task_queue_list queues(thief_count);
  std::atomic<int> pushers_left{pusher_count};

  std::vector<std::thread> threads;
  for (int p = 0; p < pusher_count; ++p) {
    threads.emplace_back([&, p] {
      // Each pusher owns a separate range starting above 0: with per_pusher = 100, pusher 1 pushes
      // 101 to 200. Together the ranges cover 1 to total without overlap.
      const std::uint64_t first = p * per_pusher + 1;
      for (std::uint64_t v = first; v < first + per_pusher; ++v) queues.push_on_main_deque(entry(v), 1);
      pushers_left.fetch_sub(1, std::memory_order_release);
    });
  }
  std::vector<std::vector<std::uint64_t>> taken(thief_count);
  for (int i = 0; i < thief_count; ++i) {
    threads.emplace_back([&, mine = &taken[i]] {
      for (;;) {
        // Read before the steal, not after: an entry pushed between a failed steal and a later
        // check could be left behind. The acquire load pairs with the pushers' release, so a thief
        // that reads 0 also sees their pushes.
        const bool last_look = pushers_left.load(std::memory_order_acquire) == 0;
        if (task* stolen = queues.main_deque.steal()) {
          mine->push_back(value_of(stolen));
        } else if (last_look) {
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  krel_test::expect_each_taken_once(taken, total);
}

TEST(TaskQueueList, MainDequeTakesATokenManyTimesInOnePush) {
  task_queue_list queues(1);
  queues.push_on_main_deque(entry(3), 5);
  // A count of 0 adds nothing, so the size stays 5 and the value 8 never comes out.
  queues.push_on_main_deque(entry(8), 0);
  EXPECT_EQ(queues.main_deque.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value_of(queues.main_deque.steal()), 3u);
  EXPECT_EQ(queues.main_deque.steal(), nullptr);
}

}  // namespace

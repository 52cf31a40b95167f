// The task-aware mutex: its states, exclusion among tasks and application threads with exact
// counts, and waits that hand the worker's core over (the suite also runs with one and two workers).

#include "stress.hh"

#include <krel/internal/synchronization/mutex.hh>
#include <krel/internal/task/task.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using krel::internal::mutex;
using krel_test::wait_until;

TEST(Mutex, UncontendedLockAndUnlockWakeNobody) {
  mutex guard;
  EXPECT_TRUE(guard.try_lock());
  EXPECT_FALSE(guard.try_lock());
  guard.unlock();
  guard.lock();
  EXPECT_FALSE(guard.try_lock());
  guard.unlock();
  EXPECT_EQ(guard.waiters().announced(), 0u);
  EXPECT_EQ(guard.waiters().woken(), 0u);
}

TEST(Mutex, AThreadWaitingForTheLockTakesItAtTheUnlock) {
  mutex guard;
  guard.lock();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    guard.lock();
    entered.store(true);
    guard.unlock();
  });
  wait_until([&] { return guard.waiters().queued() == 1; }, "the waiter queued on the lock");
  EXPECT_FALSE(entered.load());
  guard.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(guard.waiters().announced(), 1u);
  EXPECT_EQ(guard.waiters().woken(), 1u);
  EXPECT_TRUE(guard.try_lock());
  guard.unlock();
}

// With one worker, the second task runs only if the first, waiting for the lock, gave up the core.
TEST(Mutex, ATaskWaitingForTheLockLetsOtherTasksRun) {
  mutex guard;
  guard.lock();
  std::atomic<bool> waited{false}, other_ran{false};
  krel::task_ptr<> waiting = krel::create_task([&] {
    std::lock_guard<mutex> hold(guard);
    waited.store(true);
  });
  waiting->launch();
  wait_until([&] { return guard.waiters().queued() == 1; }, "the task queued on the lock");
  krel::task_ptr<> other = krel::create_task([&] { other_ran.store(true); });
  other->launch();
  other->wait_for();
  EXPECT_TRUE(other_ran.load());
  EXPECT_FALSE(waited.load());
  guard.unlock();
  waiting->wait_for();
  EXPECT_TRUE(waited.load());
}

// Holders sometimes yield inside the critical section, so that other tasks find the lock held, give
// up spinning and wait; application threads contend at the same time. A task that waited for the
// lock, parked on its worker, takes it on the OS thread it asked for it on.
TEST(Mutex, TasksAndThreadsCountExactlyUnderTheLock) {
  constexpr int tasks = 24;
  constexpr int threads = 3;
  const int rounds = static_cast<int>(krel_test::stress_size(4000));
  mutex guard;
  long counter = 0;  // guarded by `guard`, deliberately not atomic
  std::atomic<int> moved{0};
  auto count = [&](bool in_task) {
    for (int i = 0; i < rounds; ++i) {
      const std::thread::id asked_on = std::this_thread::get_id();
      std::lock_guard<mutex> hold(guard);
      if (std::this_thread::get_id() != asked_on) moved.fetch_add(1);
      const long seen = counter;
      if (in_task && i % 50 == 0) krel::internal::task::yield();
      counter = seen + 1;
    }
  };
  std::vector<krel::task_ptr<>> launched;
  for (int i = 0; i < tasks; ++i) {
    launched.push_back(krel::create_task([&] { count(true); }));
    launched.back()->launch();
  }
  std::vector<std::thread> foreign;
  for (int i = 0; i < threads; ++i) foreign.emplace_back([&] { count(false); });
  for (krel::task_ptr<>& t : launched) t->wait_for();
  for (std::thread& thread : foreign) thread.join();

  EXPECT_EQ(counter, static_cast<long>(tasks + threads) * rounds);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(guard.waiters().announced(), guard.waiters().woken());
  EXPECT_EQ(guard.waiters().queued(), 0u);
  EXPECT_TRUE(guard.try_lock());
  guard.unlock();
}

}  // namespace

// The futex: immediate returns, wake-ups of queued waiters on and off the runtime's workers, the
// timed waiters' flag handshake, and the accounting of announced and ended waits.

#include "stress.hh"

#include <krel/internal/synchronization/futex.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using krel::internal::futex;
using krel_test::wait_until;

TEST(Futex, WaitsReturnAtOnceWhenTheWordHoldsAnotherValue) {
  futex f;
  std::atomic<int> word{6};
  f.wait(&word, 5);
  EXPECT_EQ(f.timed_wait(&word, 5), nullptr);
  EXPECT_EQ(f.announced(), 2u);
  EXPECT_EQ(f.woken(), 2u);
  EXPECT_EQ(f.queued(), 0u);
}

TEST(Futex, WakeupWithNobodyWaitingReturnsZero) {
  futex f;
  EXPECT_EQ(f.wakeup(0), 0u);
  EXPECT_EQ(f.wakeup(2), 0u);
  EXPECT_EQ(f.wakeup_one(false), 0);
}

TEST(Futex, WakeupOfAllWakesEveryQueuedThread) {
  futex f;
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    f.wait(nullptr, 0);
    returned.fetch_add(1);
  });
  wait_until([&] { return f.queued() == 3; }, "three queued waiters");
  EXPECT_EQ(f.wakeup(0), 3u);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(f.announced(), 3u);
  EXPECT_EQ(f.woken(), 3u);
}

TEST(Futex, WakeupOfOneWakesTheWaitersInArrivalOrder) {
  futex f;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&f, &order, i] {
      f.wait(nullptr, 0);
      order.push_back(i);  // one waiter runs at a time: each is woken after the last has pushed
    });
    wait_until([&] { return f.queued() == static_cast<std::size_t>(i + 1); }, "the next queued waiter");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.wakeup(1), 1u);
    waiters[i].join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The flag is freed by whichever side gives it back second (AddressSanitizer checks both orders).
TEST(Futex, TimedWaitersShareTheirFlagWithTheWaker) {
  futex f;
  std::atomic<int> word{0};

  std::atomic<int>* woken_first = f.timed_wait(&word, 0);
  ASSERT_NE(woken_first, nullptr);
  EXPECT_EQ(f.wakeup_one(false), 1);
  EXPECT_EQ(woken_first->load(), 1);
  krel::internal::release_timed_flag(woken_first);

  std::atomic<int>* given_up_first = f.timed_wait(&word, 0);
  ASSERT_NE(given_up_first, nullptr);
  krel::internal::release_timed_flag(given_up_first);
  // A waiter that gave up still takes a wake-up.
  EXPECT_EQ(f.wakeup(1), 1u);
  EXPECT_EQ(f.announced(), 2u);
  EXPECT_EQ(f.woken(), 2u);

  // Still queued when the futex goes: the futex gives the flags back for the waker.
  auto ending = std::make_unique<futex>();
  krel::internal::release_timed_flag(ending->timed_wait(nullptr, 0));
  std::atomic<int>* still_watched = ending->timed_wait(nullptr, 0);
  ending.reset();
  EXPECT_EQ(still_watched->load(), 1);
  krel::internal::release_timed_flag(still_watched);
}

// Tasks that wait hand their workers' cores over: with one worker every task gets to wait.
TEST(Futex, TasksQueuedOnTheFutexAreWokenByAnotherThread) {
  constexpr int waiting_tasks = 6;
  futex f;
  std::atomic<int> word{0};
  std::atomic<int> done{0};
  std::vector<krel::task_ptr<>> tasks;
  for (int i = 0; i < waiting_tasks; ++i) {
    tasks.push_back(krel::create_task([&] {
      while (word.load() == 0) f.wait(&word, 0);
      done.fetch_add(1);
    }));
    tasks.back()->launch();
  }
  wait_until([&] { return f.queued() == waiting_tasks; }, "every task queued on the futex");
  EXPECT_EQ(done.load(), 0);
  word.store(1);
  EXPECT_EQ(f.wakeup(0), static_cast<std::size_t>(waiting_tasks));
  for (krel::task_ptr<>& t : tasks) t->wait_for();
  EXPECT_EQ(done.load(), waiting_tasks);
  EXPECT_EQ(f.announced(), f.woken());
}

// Many more tasks than workers park on the futex, each in the middle of its body; another thread
// wakes them one at a time. Every wake-up goes to exactly one waiter, and each waiter goes on on
// the OS thread it parked on.
TEST(Futex, TasksParkedOnTheFutexGoOnOneAtATimeOnTheirOwnThreads) {
  const int waiting_tasks = static_cast<int>(krel_test::stress_size(640));
  futex f;
  std::atomic<int> word{0};
  std::atomic<int> passed{0}, moved{0};
  std::vector<krel::task_ptr<>> tasks;
  for (int i = 0; i < waiting_tasks; ++i) {
    tasks.push_back(krel::create_task([&] {
      const std::thread::id parked_on = std::this_thread::get_id();
      f.wait(nullptr, 0);
      if (std::this_thread::get_id() != parked_on) moved.fetch_add(1);
      passed.fetch_add(1);
    }));
    tasks.back()->launch();
  }
  std::thread waker([&] {
    for (int woken = 0; woken < waiting_tasks;) {
      if (f.wakeup(1) == 1) {
        ++woken;
      } else {
        std::this_thread::yield();
      }
    }
  });
  waker.join();
  for (krel::task_ptr<>& t : tasks) t->wait_for();
  EXPECT_EQ(passed.load(), waiting_tasks);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(f.announced(), static_cast<std::uint64_t>(waiting_tasks));
  EXPECT_EQ(f.woken(), static_cast<std::uint64_t>(waiting_tasks));
  EXPECT_EQ(f.queued(), 0u);
}

// Two parties take turns, each waking the other right after changing the word: wake-ups race with
// waits that have announced themselves but are not queued yet. Every turn is taken exactly once and
// no wait is left over. Two tasks on one worker hand the core to each other at every turn.
class FutexTurns : public ::testing::TestWithParam<bool> {};

TEST_P(FutexTurns, PassWithoutALostWakeup) {
  const bool both_tasks = GetParam();
  const int turns = static_cast<int>(krel_test::stress_size(both_tasks ? 4000 : 20000));
  futex f;
  std::atomic<int> turn{0};
  auto take_turns = [&](int parity) {
    for (int i = 0; i < turns; ++i) {
      for (int seen = turn.load(); seen != 2 * i + parity; seen = turn.load()) f.wait(&turn, seen);
      turn.fetch_add(1);
      f.wakeup(0);
    }
  };
  krel::task_ptr<> first = krel::create_task([&] { take_turns(0); });
  first->launch();
  if (both_tasks) {
    krel::task_ptr<> second = krel::create_task([&] { take_turns(1); });
    second->launch();
    second->wait_for();
  } else {
    std::thread foreign([&] { take_turns(1); });
    foreign.join();
  }
  first->wait_for();
  EXPECT_EQ(turn.load(), 2 * turns);
  EXPECT_EQ(f.announced(), f.woken());
  EXPECT_EQ(f.queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Parties, FutexTurns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TwoTasks" : "ATaskAndAThread";
                         });

}  // namespace

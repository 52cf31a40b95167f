// The restricted loop executor with the runtime's workers: exact runs, slot reuse, collisions, the
// fail-safe path for busy slots and large loops, and failures of the callback.

#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include "stress.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/task.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// An array allocation of exactly this many bytes fails once while it is set: the growth of a
// deque's array.
std::atomic<std::size_t> g_refuse_array_of{0};

void* operator new[](std::size_t size) {
  std::size_t refused = size;
  if (size != 0 && g_refuse_array_of.compare_exchange_strong(refused, 0)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using krel::internal::restricted_pfor_executor;

// Plain writes, one per index: the caller must see all of them once the loop has returned.
struct plain_counts {
  std::vector<int> runs;
  std::atomic<int> in_a_loop_task{0};  // calls made inside a task: the fail-safe path
  explicit plain_counts(int n) : runs(static_cast<std::size_t>(std::max(n, 0))) {}
  static void hit(void* self, int index) {
    auto* counts = static_cast<plain_counts*>(self);
    ++counts->runs.at(static_cast<std::size_t>(index));
    if (krel::internal::current_task() != nullptr) counts->in_a_loop_task.fetch_add(1, std::memory_order_relaxed);
  }
  bool each_once() const {
    for (int r : runs)
      if (r != 1) return false;
    return true;
  }
};

class EachIndexOnce : public ::testing::TestWithParam<int> {};

TEST_P(EachIndexOnce, WhateverTheNumberOfParticipants) {
  const int n = GetParam();
  for (int round = 0; round < 20; ++round) {
    plain_counts counts(n);
    restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, n);
    ASSERT_TRUE(counts.each_once()) << "round " << round;
  }
}

std::string count_name(const ::testing::TestParamInfo<int>& info) { return "n" + std::to_string(info.param); }

// 4095 and 5000 exceed the packed fields for every number of contexts: the fail-safe runs them.
INSTANTIATE_TEST_SUITE_P(Sizes, EachIndexOnce, ::testing::Values(0, 1, 2, 7, 100, 1000, 4000, 4095, 5000, 20000),
                         count_name);

// Around the number of execution contexts P and the block sizes.
std::vector<int> sizes_around_contexts() {
  const int p = static_cast<int>(krel::internal::g_cpu_num_exec_ctx);
  std::vector<int> sizes{3, p - 1, p, p + 1, 8 * p - 1, 8 * p, 8 * p + 1, 16 * p + 1, 255, 256, 257, 2047, 2049};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [](int n) { return n <= 2 || n == 7 || n == 100; }),
              sizes.end());
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(AroundContexts, EachIndexOnce, ::testing::ValuesIn(sizes_around_contexts()), count_name);

// Every loop of the test posts a token for each block beyond the first at most, and one for each
// execution context beside the caller's at most. Counted as the workers take the tokens from the
// main deque: a thief may report a token it took before the end of one loop only after the next
// has begun, so the count is the test's total, after a task queued behind every token has run
// (thieves take the oldest entries first).
TEST(RestrictedLoop, PostsATokenForEachBlockBeyondTheFirstAtMost) {
  const int contexts = static_cast<int>(krel::internal::g_cpu_num_exec_ctx);
  // Shared with the callback: a thief's firing under way may call it after its removal, and after
  // the test has returned.
  const auto taken = std::make_shared<std::atomic<int>>(0);
  auto counting = krel::events::add_callback<krel::events::task_stolen>([taken](const krel::events::task_stolen& r) {
    if (r.entry <= restricted_pfor_executor::max_token) taken->fetch_add(1);
  });
  int most = 0;
  for (int n : {1, 2, 3, 5, 100}) {
    for (int round = 0; round < 20; ++round) {
      plain_counts counts(n);
      restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, n);
      ASSERT_TRUE(counts.each_once());
      most += std::min(n - 1, contexts - 1);
    }
  }
  krel::task_ptr<> behind_the_tokens = krel::create_task([] {});
  behind_the_tokens->launch();
  behind_the_tokens->wait_for();
  krel::events::remove_callback(counting);
  EXPECT_LE(taken->load(), most);
}

TEST(RestrictedLoop, NegativeCountsCallNothing) {
  plain_counts counts(0);
  restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, -5);
  EXPECT_EQ(counts.in_a_loop_task.load(), 0);
}

TEST(RestrictedLoop, BackToBackLoopsReuseEverySlot) {
  const int loops = static_cast<int>(krel_test::stress_size(3000));
  for (int round = 0; round < loops; ++round) {
    plain_counts counts(100);
    restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, 100);
    ASSERT_TRUE(counts.each_once()) << "loop " << round;
  }
}

TEST(RestrictedLoop, CallersRacingForSlotsAllRunExactly) {
  const int loops = static_cast<int>(krel_test::stress_size(1000));
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < loops; ++round) {
        const int n = 1 + (round * 13 + t) % 200;
        plain_counts counts(n);
        restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, n);
        if (!counts.each_once()) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A loop whose callback blocks at index 0 keeps its slot; 1024 loops later another caller comes back
// to that slot and takes the fail-safe path, whose first call (inside the adaptive loop's master
// task) lets the blocked loop go on.
struct blocking_loop {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  static void run(void* self, int index) {
    auto* loop = static_cast<blocking_loop*>(self);
    if (index != 0) return;
    loop->entered.store(true);
    krel_test::wait_until([loop] { return loop->release.load(); }, "the fail-safe loop's first call");
  }
};

struct releasing_counts : plain_counts {
  blocking_loop* blocked;
  releasing_counts(int n, blocking_loop* b) : plain_counts(n), blocked(b) {}
  static void hit(void* self, int index) {
    auto* counts = static_cast<releasing_counts*>(self);
    plain_counts::hit(counts, index);
    if (krel::internal::current_task() != nullptr) counts->blocked->release.store(true);
  }
};

TEST(RestrictedLoop, ALoopLandingOnABusySlotRunsThroughTheFailSafe) {
  blocking_loop blocked;
  std::thread holder([&] { restricted_pfor_executor::pfor_each(&blocking_loop::run, &blocked, 8); });
  // From here on only this thread starts loops: the slots come in turn.
  krel_test::wait_until([&] { return blocked.entered.load(); }, "the blocking loop's index 0");
  for (int round = 0; round < 1023; ++round) {
    plain_counts counts(10);
    restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, 10);
    ASSERT_TRUE(counts.each_once()) << "loop " << round;
  }
  releasing_counts late(50, &blocked);
  restricted_pfor_executor::pfor_each(&releasing_counts::hit, &late, 50);
  holder.join();
  EXPECT_TRUE(late.each_once());
  EXPECT_EQ(late.in_a_loop_task.load(), 50) << "every call inside the adaptive loop's tasks";
}

void throw_at_three(void* calls, int index) {
  static_cast<std::atomic<int>*>(calls)->fetch_add(1);
  if (index == 3) throw std::runtime_error("three");
}

TEST(RestrictedLoop, AFailureReachesTheCallerAfterEveryIndexAndFreesTheSlot) {
  for (int round = 0; round < 2000; ++round) {
    std::atomic<int> calls{0};
    try {
      restricted_pfor_executor::pfor_each(&throw_at_three, &calls, 64);
      FAIL() << "the callback's exception reaches the caller";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "three");
    }
    ASSERT_EQ(calls.load(), 64);
  }
  // More than a round of the table later, loops still run exactly.
  plain_counts counts(10);
  restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, 10);
  EXPECT_TRUE(counts.each_once());
}

// The fail-safe path treats a throwing index as a slot does: the other indices still run, and the
// first exception reaches the caller.
TEST(RestrictedLoop, TheFailSafePathRunsEveryIndexPastAFailureToo) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> calls{0};
    try {
      restricted_pfor_executor::pfor_each_fail_safe(&throw_at_three, &calls, 64);
      FAIL() << "the callback's exception reaches the caller";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "three");
    }
    ASSERT_EQ(calls.load(), 64);
  }
}

// Every worker is held by a task of the test and the main deque is one entry short of growing: the
// second token's push needs a bigger array, and that allocation fails (the first push, with two
// execution contexts, which post one token). The loop still runs every index, on the caller, and
// returns; a token that was posted finds nothing to run when a worker takes it after the loop has
// returned.
TEST(RestrictedLoop, AFailurePartWayThroughPostingTheTokensCallsNothingAfterTheReturn) {
  const std::size_t contexts = krel::internal::g_cpu_num_exec_ctx;
  std::atomic<bool> release{false};
  std::atomic<std::size_t> holding{0};
  for (std::size_t w = 0; w < contexts; ++w) {
    krel::launch([&] {
      holding.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      holding.fetch_sub(1);
    });
  }
  krel_test::wait_until([&] { return holding.load() == contexts; }, "every worker held");
  krel::internal::task_deque& main_deque = krel::internal::get_task_queue_list()->main_deque;
  const std::size_t capacity = main_deque.capacity();
  const std::size_t room = contexts >= 3 ? 1 : 0;
  const int queued = static_cast<int>(capacity - main_deque.size() - room);
  std::atomic<int> ran{0};
  for (int i = 0; i < queued; ++i) krel::launch([&ran] { ran.fetch_add(1); });
  ASSERT_EQ(main_deque.size(), capacity - room);

  plain_counts counts(100);
  g_refuse_array_of.store(2 * capacity * sizeof(void*));
  restricted_pfor_executor::pfor_each(&plain_counts::hit, &counts, 100);
  const bool refused = g_refuse_array_of.exchange(0) == 0;
  EXPECT_EQ(refused, contexts >= 2) << "the growth of the main deque was refused when a token was posted";
  EXPECT_TRUE(counts.each_once());
  EXPECT_EQ(counts.in_a_loop_task.load(), 0) << "the slot's path ran the loop";

  release.store(true);
  krel_test::wait_until([&] { return ran.load() == queued && holding.load() == 0; }, "the queued tasks");
  krel::task_ptr<> after_the_token = krel::create_task([] {});
  after_the_token->launch();
  after_the_token->wait_for();
  EXPECT_TRUE(counts.each_once()) << "no call after the loop returned";

  // Later loops, past a round of the table, run exactly.
  for (int round = 0; round < 1100; ++round) {
    plain_counts later(10);
    restricted_pfor_executor::pfor_each(&plain_counts::hit, &later, 10);
    ASSERT_TRUE(later.each_once()) << "loop " << round;
  }
}

}  // namespace

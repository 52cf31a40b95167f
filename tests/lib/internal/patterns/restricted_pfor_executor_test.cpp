// The restricted loop executor with the runtime's workers: exact runs, slot reuse, collisions, the
// fail-safe path for busy slots and large loops, and failures of the callback.

#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "param_names.hh"
#include "stress.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/task.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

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

// 4095 and 5000 exceed the packed fields for every number of contexts: the fail-safe runs them.
INSTANTIATE_TEST_SUITE_P(Sizes, EachIndexOnce, ::testing::Values(0, 1, 2, 7, 100, 1000, 4000, 4095, 5000, 20000),
                         krel_test::printed_name());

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

}  // namespace

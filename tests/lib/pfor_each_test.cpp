// Parallel loops through the C++ interface, run by the runtime's workers.

#include "param_names.hh"
#include "stress.hh"

#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using krel::pattern::tuner;

std::size_t contexts() { return tuner().degree_of_concurrency; }

// Counts the calls of each index of [first, last).
class index_counts {
 public:
  index_counts(long first, long last) : m_first(first), m_counts(static_cast<std::size_t>(last - first)) {}
  void hit(long index) { m_counts.at(static_cast<std::size_t>(index - m_first)).fetch_add(1, std::memory_order_relaxed); }
  std::size_t repeated() const {
    return static_cast<std::size_t>(
        std::count_if(m_counts.begin(), m_counts.end(), [](const std::atomic<int>& c) { return c.load() > 1; }));
  }
  // The indices whose count differs from what is expected of them.
  std::vector<long> wrong(long stride = 1) const {
    std::vector<long> found;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
      const int expected = i % stride == 0 ? 1 : 0;
      if (m_counts[i].load() != expected) found.push_back(m_first + static_cast<long>(i));
    }
    return found;
  }

 private:
  long m_first;
  std::vector<std::atomic<int>> m_counts;
};

struct loop_case {
  long first, last;
  std::uint64_t participants;  // 0: one per execution context
  std::uint64_t chunk;
  std::size_t stride;
};

void PrintTo(const loop_case& c, std::ostream* out) {
  *out << "[" << c.first << "," << c.last << ")_P" << c.participants << "_B" << c.chunk << "_G" << c.stride;
}

class EveryIndexOnce : public ::testing::TestWithParam<loop_case> {};

TEST_P(EveryIndexOnce, AcrossSizesChunksStridesAndParticipants) {
  const loop_case& c = GetParam();
  const tuner tuning(c.participants == 0 ? contexts() : c.participants, c.chunk);
  for (int round = 0; round < 5; ++round) {
    index_counts counts(c.first, c.last);
    auto body = [&counts](long i) { counts.hit(i); };
    krel::internal::pfor_each_dispatcher<long, decltype(body)>::dispatch(nullptr, c.first, c.last, body, c.stride,
                                                                          tuning);
    EXPECT_EQ(counts.wrong(static_cast<long>(c.stride)), std::vector<long>{}) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryIndexOnce,
    ::testing::Values(loop_case{0, 1, 0, 1, 1}, loop_case{0, 3, 8, 1, 1}, loop_case{0, 8, 8, 1, 1},
                      loop_case{0, 9, 8, 1, 1}, loop_case{0, 1000, 8, 1, 1}, loop_case{0, 1000, 6, 1, 1},
                      loop_case{0, 1000, 1, 1, 1}, loop_case{0, 1000, 0, 1, 1}, loop_case{-500, 501, 3, 7, 1},
                      loop_case{0, 100000, 0, 1, 1}, loop_case{0, 100000, 0, 64, 1}, loop_case{0, 100000, 2, 1, 1},
                      loop_case{0, 50, 64, 1, 1}, loop_case{0, 5000, 300, 1, 1}, loop_case{0, 1000, 8, 1000, 1},
                      loop_case{0, 1000, 4, 0, 1}, loop_case{0, 1000, 0, 1, 3}, loop_case{0, 1000, 8, 5, 4},
                      loop_case{7, 10000, 5, 2, 7}),
    krel_test::printed_name());

TEST(PforEach, EmptyAndReversedRangesCallNothing) {
  std::atomic<int> calls{0};
  krel::pfor_each(5, 5, [&](int) { calls.fetch_add(1); });
  krel::pfor_each(9, 5, [&](int) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 0);
}

TEST(PforEach, WritesOfTheBodiesAreVisibleToTheCaller) {
  std::vector<int> squares(20000);
  krel::pfor_each(std::size_t{0}, squares.size(), [&](std::size_t i) { squares[i] = static_cast<int>(i * i % 1000); });
  for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], static_cast<int>(i * i % 1000));
}

TEST(PforEach, OneParticipantRunsEveryIndexInOrderOnTheCallingThread) {
  std::vector<int> order;
  std::atomic<int> created{0};
  auto counting = krel::events::add_callback<krel::events::task_created>(
      [&](const krel::events::task_created&) { created.fetch_add(1); });
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  krel::pfor_each(0, 1000, [&](int i) {
    order.push_back(i);
    elsewhere |= std::this_thread::get_id() != caller;
  }, tuner(1, 1));
  krel::events::remove_callback(counting);
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(order.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(created.load(), 1) << "the master task only";
}

TEST(PforEach, ThePreSplitGivesEachReservedLeafToOneParticipant) {
  std::vector<std::thread::id> runner(1000);
  krel::pfor_each(0, 1000, [&](int i) { runner[i] = std::this_thread::get_id(); }, tuner(8, 1));
  for (int i = 0; i < 125; ++i) ASSERT_EQ(runner[i], std::this_thread::get_id()) << "the caller's leaf, index " << i;
  for (int leaf = 1; leaf < 8; ++leaf)
    for (int i = leaf * 125; i < leaf * 125 + 125; ++i) ASSERT_EQ(runner[i], runner[leaf * 125]) << "index " << i;
}

TEST(PforEach, ALoopStartedInsideATaskFansOutAndWaitsOnTheWorker) {
  std::vector<std::vector<long>> wrong(8);
  std::vector<krel::task_ptr<>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(krel::create_task([&wrong, t] {
      index_counts counts(0, 20000);
      krel::pfor_each(0L, 20000L, [&](long i) { counts.hit(i); });
      wrong[t] = counts.wrong();
    }));
    tasks.back()->launch();
  }
  for (krel::task_ptr<>& t : tasks) t->wait_for();
  for (const std::vector<long>& w : wrong) EXPECT_EQ(w, std::vector<long>{});
}

TEST(PforEach, ALoopInsideABodyRunsSeriallyInOrderOnTheSameThread) {
  std::atomic<int> wrong{0};
  std::atomic<int> created{0};
  krel::pfor_each(0, 64, [&](int) {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<int> inner;
    krel::pfor_each(0, 5, [&](int j) {
      inner.push_back(j);
      if (std::this_thread::get_id() != self) wrong.fetch_add(1);
    });
    if (inner != std::vector<int>{0, 1, 2, 3, 4}) wrong.fetch_add(1);
  });
  EXPECT_EQ(wrong.load(), 0);

  // No loop task is created for the inner loops: only the outer loop's (a wait of the caller may
  // make tasks of its own).
  auto counting = krel::events::add_callback<krel::events::task_created>([&](const krel::events::task_created& r) {
    if (static_cast<const krel::internal::task*>(r.created_task)->has_attribute(krel::internal::task_attr::pfor))
      created.fetch_add(1);
  });
  krel::pfor_each(0, 64, [&](int) { krel::pfor_each(0, 5, [](int) {}); }, tuner(4, 1));
  krel::events::remove_callback(counting);
  EXPECT_EQ(created.load(), 4);
}

TEST(PforEach, AnInnerLoopWithAGroupRunsAsOneTaskOfThatGroup) {
  krel::group_ptr inner_group = krel::create_group("inner");
  std::atomic<int> calls{0};
  krel::pfor_each(0, 16, [&](int) {
    krel::pfor_each(inner_group, 0, 10, [&](int j) {
      calls.fetch_add(1);
      if (j == 9) throw std::runtime_error("inner");
    });
  });
  EXPECT_EQ(calls.load(), 160);
  // The inner tasks' failures went to their group, not to the outer loop.
  try {
    inner_group->wait_for();
    FAIL() << "the group collected the inner failures";
  } catch (const krel::aggregate_exception& all) {
    EXPECT_EQ(all.get_count(), 16u);
  }
}

TEST(PforEach, AFailureReachesTheCallerOnlyAfterEveryParticipantHasFinished) {
  std::atomic<int> running{0};
  std::atomic<bool> slow_done{false};
  const long n = 8000;
  try {
    krel::pfor_each(0L, n, [&](long i) {
      running.fetch_add(1);
      if (i == 0) {
        running.fetch_sub(1);
        throw std::runtime_error("boom");
      }
      if (i == n - 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow_done.store(true);
      }
      running.fetch_sub(1);
    }, tuner(std::max<std::size_t>(contexts(), 2), 1));
    FAIL() << "the body's exception reaches the caller";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "boom");
    EXPECT_EQ(running.load(), 0);
    EXPECT_TRUE(slow_done.load());
  }
}

TEST(PforEach, FailuresOfSeveralParticipantsArriveTogether) {
  try {
    krel::pfor_each(0, 1000, [&](int i) {
      if (i == 0 || i == 999) throw std::runtime_error("boom");
    }, tuner(4, 1));
    FAIL() << "the bodies' exceptions reach the caller";
  } catch (const krel::aggregate_exception& all) {
    EXPECT_EQ(all.get_count(), 2u);
  }
}

TEST(PforEach, TheStrategyIsCountedUpFromOneAndReleasedToZero) {
  std::mutex guard;
  std::map<const void*, std::vector<std::uint32_t>> counts;
  auto watching = krel::events::add_callback<krel::events::object_ref_count_changed>(
      [&](const krel::events::object_ref_count_changed& r) {
        std::lock_guard<std::mutex> hold(guard);
        counts[r.object].push_back(r.new_count);
      });
  krel::pfor_each(0, 100, [](int) {}, tuner(4, 1));
  // The last release may come from a worker's task after the caller returned, and releases on
  // different threads may be recorded out of order.
  krel_test::wait_until([&] {
    std::lock_guard<std::mutex> hold(guard);
    if (counts.size() != 1) return false;
    const std::vector<std::uint32_t>& seen = counts.begin()->second;
    return seen.size() % 2 == 0 && std::find(seen.begin(), seen.end(), 0u) != seen.end();
  }, "the strategy's last release");
  krel::events::remove_callback(watching);
  // Events of different holders may be recorded out of order, but the dispatcher's first reference
  // comes before any other holder exists, and every reference taken is dropped.
  const std::vector<std::uint32_t>& seen = counts.begin()->second;
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0u), 1);
}

TEST(PforEach, ACanceledGroupRunsNoBody) {
  krel::group_ptr work = krel::create_group("work");
  work->cancel();
  std::atomic<int> calls{0};
  // The canceled worker tasks leave canceled_exceptions in the loop's group; a master alone leaves
  // nothing.
  try {
    krel::pfor_each(work, 0, 1000, [&](int) { calls.fetch_add(1); });
  } catch (const krel::krel_exception&) {
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(PforEach, CancelingTheGroupStopsTheTasksNotStartedYet) {
  // Far more participants than workers, and the bodies that start before the cancel wait for it:
  // most worker tasks start after it and run nothing, while those running finish what they own.
  krel::group_ptr work = krel::create_group("work");
  const long n = 64000;
  index_counts counts(0, n);
  std::atomic<bool> canceled{false};
  try {
    krel::pfor_each(work, 0L, n, [&](long i) {
      if (i == 0) {
        work->cancel();
        canceled.store(true);
      }
      krel_test::wait_until([&] { return canceled.load(); }, "the cancel");
      counts.hit(i);
    }, tuner(64, 1));
  } catch (const krel::krel_exception&) {
  }
  EXPECT_TRUE(work->canceled());
  EXPECT_EQ(counts.repeated(), 0u);
  EXPECT_FALSE(counts.wrong().empty()) << "the leaves of the canceled tasks did not run";
}

TEST(PforEach, LoopsFromManyThreadsAtOnceEachRunEveryIndexOnce) {
  const int loops = static_cast<int>(krel_test::stress_size(200));
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < loops; ++round) {
        const long n = 1 + (round * 37 + t * 11) % 3000;
        index_counts counts(0, n);
        krel::pfor_each(0L, n, [&](long i) { counts.hit(i); }, tuner(contexts(), 1 + round % 4));
        if (!counts.wrong().empty()) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

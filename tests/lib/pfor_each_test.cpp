// Parallel loops through the C++ interface, run by the runtime's workers.

#include "stress.hh"

#include <krel/internal/patterns/live_loop_tasks.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::pattern::tuner;

// A loop returns once every index has run; worker tasks that start later may still make others and
// fire their events. Waits until every loop's worker task has ended.
void wait_for_the_loop_tasks_to_end(const char* what) {
  krel_test::wait_until([] { return krel::internal::live_loop_tasks().load() == 0; }, what);
}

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

std::string number_name(long value) { return value < 0 ? "minus" + std::to_string(-value) : std::to_string(value); }

std::string loop_case_name(const ::testing::TestParamInfo<loop_case>& info) {
  const loop_case& c = info.param;
  return "from" + number_name(c.first) + "_to" + number_name(c.last) + "_P" +
         (c.participants == 0 ? std::string("contexts") : std::to_string(c.participants)) + "_B" +
         std::to_string(c.chunk) + "_G" + std::to_string(c.stride);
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
    loop_case_name);

// Sizes around the number of participants P and around powers of two, for P from 1 to beyond the
// core count, with strides of 1 and 3.
std::vector<loop_case> sizes_around_participants() {
  std::vector<loop_case> cases;
  for (std::uint64_t p : {1, 2, 3, 7, 8, 15, 16, 17, 40}) {
    std::vector<long> sizes{0, 1, 2, static_cast<long>(p) - 1, static_cast<long>(p), static_cast<long>(p) + 1,
                            255, 256, 257, 4095, 4097, 300001};
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    for (long n : sizes) {
      if (n < 0) continue;
      for (std::size_t stride : {1, 3}) cases.push_back(loop_case{0, n, p, 1, stride});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AroundParticipants, EveryIndexOnce, ::testing::ValuesIn(sizes_around_participants()),
                         loop_case_name);

// Loops at the ends of index types: every index once, none outside the range.
template <typename Index>
void expect_each_index_once(Index first, Index last, std::uint64_t participants) {
  const std::size_t n = static_cast<std::size_t>(static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first));
  std::vector<std::atomic<int>> runs(n);
  std::atomic<int> outside{0};
  krel::pfor_each(first, last, [&](Index i) {
    if (i < first || i >= last) {
      outside.fetch_add(1);
      return;
    }
    runs[static_cast<std::size_t>(static_cast<std::uint64_t>(i) - static_cast<std::uint64_t>(first))].fetch_add(1);
  }, tuner(participants, 1));
  EXPECT_EQ(outside.load(), 0);
  std::size_t wrong = 0;
  for (const std::atomic<int>& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0u) << "of " << n << " indices from " << +first;
}

TEST(PforEach, RangesAtTheEndsOfTheIndexTypesRunEveryIndexOnce) {
  for (std::uint64_t p : {1, 3, 16}) {
    expect_each_index_once<std::int8_t>(-128, 127, p);
    expect_each_index_once<std::uint8_t>(0, 255, p);
    expect_each_index_once<std::int16_t>(32000, 32767, p);
    expect_each_index_once<std::int32_t>(std::numeric_limits<std::int32_t>::max() - 1000,
                                         std::numeric_limits<std::int32_t>::max(), p);
    expect_each_index_once<std::int32_t>(std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::min() + 1000, p);
    expect_each_index_once<std::int64_t>(std::numeric_limits<std::int64_t>::max() - 1000,
                                         std::numeric_limits<std::int64_t>::max(), p);
    expect_each_index_once<std::int64_t>(-500, 500, p);
    expect_each_index_once<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() - 1000,
                                          std::numeric_limits<std::uint64_t>::max(), p);
  }
}

TEST(PforEach, EndsOfTwoIntegerTypesTakeTheirCommonType) {
  std::vector<int> seen(1000);
  krel::pfor_each(0, seen.size(), [&](std::size_t i) { ++seen[i]; });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
  std::atomic<long> sum{0};
  krel::pfor_each(static_cast<short>(-3), 5L, [&](long i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), -3 - 2 - 1 + 0 + 1 + 2 + 3 + 4);
  krel::group_ptr work = krel::create_group("work");
  std::atomic<int> calls{0};
  krel::pfor_each(work, std::uint8_t{0}, 300, [&](int) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 300);
}

TEST(PforEach, AnEndTheCommonTypeCannotHoldIsRefused) {
  std::atomic<int> calls{0};
  EXPECT_THROW(krel::pfor_each(-1, std::size_t{5}, [&](std::size_t) { calls.fetch_add(1); }),
               krel::internal::api_assert_exception);
  EXPECT_THROW(krel::pfor_each(-3L, 10ul, [&](unsigned long) { calls.fetch_add(1); }),
               krel::internal::api_assert_exception);
  EXPECT_EQ(calls.load(), 0);
}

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

// What the body holds is released before the loop returns, whichever participant ran last, also
// when worker tasks are still leaving the loop.
TEST(PforEach, TheBodyIsDestroyedBeforeTheLoopReturns) {
  const auto held = std::make_shared<int>(0);
  std::atomic<long> calls{0};
  for (int round = 0; round < static_cast<int>(krel_test::stress_size(500)); ++round) {
    krel::pfor_each(0, 2000, [held, &calls](int) { calls.fetch_add(1, std::memory_order_relaxed); },
                    tuner(std::max<std::size_t>(contexts(), 2), 1));
    ASSERT_EQ(held.use_count(), 1) << "round " << round;
  }
  EXPECT_EQ(calls.load(), 2000L * krel_test::stress_size(500));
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

// All the cost lies in the first eighth, where the caller starts: the others finish the rest at once
// and take over part of it. Once the caller is well into it, it waits at an index until one has
// (an endless wait, and the watchdog, if the others never took over from it).
TEST(PforEach, ACostlyFirstEighthIsSharedByMoreThanOneParticipant) {
  const long n = 8000;
  std::vector<std::thread::id> runner(n);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<long> taken_over{0};
  std::atomic<bool> waited{false};
  krel::pfor_each(0L, n, [&](long i) {
    runner[i] = std::this_thread::get_id();
    if (i >= n / 8) return;
    if (runner[i] != caller) {
      taken_over.fetch_add(1);
    } else if (i >= 50 && !waited.exchange(true)) {
      krel_test::wait_until([&] { return taken_over.load() > 0; }, "another participant in the first eighth");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < until) {
    }
  }, tuner(8, 1));
  std::vector<std::thread::id> first_eighth(runner.begin(), runner.begin() + n / 8);
  std::sort(first_eighth.begin(), first_eighth.end());
  EXPECT_GT(std::unique(first_eighth.begin(), first_eighth.end()) - first_eighth.begin(), 1);
}

// Small loops make a worker task for a block beyond the first at most.
TEST(PforEach, ASmallLoopMakesNoMoreWorkerTasksThanBlocksBeyondTheFirst) {
  struct small_case {
    long n;
    std::uint64_t chunk;
    int most;
  };
  for (const small_case& c : {small_case{1, 1, 0}, small_case{2, 1, 1}, small_case{5, 1, 4}, small_case{100, 40, 2},
                              small_case{100, 100, 0}}) {
    std::atomic<int> workers{0};
    auto counting = krel::events::add_callback<krel::events::task_created>([&](const krel::events::task_created& r) {
      const auto* made = static_cast<const krel::internal::task*>(r.created_task);
      if (made->has_attribute(krel::internal::task_attr::pfor) &&
          made->has_attribute(krel::internal::task_attr::anonymous))
        workers.fetch_add(1);
    });
    std::atomic<long> calls{0};
    krel::pfor_each(0L, c.n, [&](long) {
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }, tuner(16, c.chunk));
    // Tasks that started late may still be sending others on after the loop returned.
    wait_for_the_loop_tasks_to_end("the loop's tasks ended");
    krel::events::remove_callback(counting);
    EXPECT_EQ(calls.load(), c.n);
    EXPECT_LE(workers.load(), c.most) << c.n << " indices in chunks of " << c.chunk;
  }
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
  // The first loop's worker tasks may still be starting, and sending others on, after it returned.
  wait_for_the_loop_tasks_to_end("the first loop's tasks ended");

  // No loop task is created for the inner loops: only the outer loop's (a wait of the caller may
  // make tasks of its own).
  auto counting = krel::events::add_callback<krel::events::task_created>([&](const krel::events::task_created& r) {
    if (static_cast<const krel::internal::task*>(r.created_task)->has_attribute(krel::internal::task_attr::pfor))
      created.fetch_add(1);
  });
  krel::pfor_each(0, 64, [&](int) { krel::pfor_each(0, 5, [](int) {}); }, tuner(4, 1));
  // Its late worker tasks, counted too, may still be making others.
  wait_for_the_loop_tasks_to_end("the outer loop's tasks ended");
  krel::events::remove_callback(counting);
  // The master and at most three worker tasks (fewer when the loop is done before they are sent).
  EXPECT_GE(created.load(), 1);
  EXPECT_LE(created.load(), 4);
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
  // Shared with the callback: the wait below sees the last release, but workers may still be between
  // earlier changes and their events (two of them keep the count even), and such a firing may call
  // the callback after its removal, and after the test has returned.
  struct ref_counts {
    std::mutex guard;
    std::map<const void*, std::vector<std::uint32_t>> counts;
  };
  const auto recorded = std::make_shared<ref_counts>();
  auto watching = krel::events::add_callback<krel::events::object_ref_count_changed>(
      [recorded](const krel::events::object_ref_count_changed& r) {
        std::lock_guard<std::mutex> hold(recorded->guard);
        recorded->counts[r.object].push_back(r.new_count);
      });
  krel::pfor_each(0, 100, [](int) {}, tuner(4, 1));
  // The last release may come from a worker's task after the caller returned, and releases on
  // different threads may be recorded out of order.
  krel_test::wait_until([&] {
    std::lock_guard<std::mutex> hold(recorded->guard);
    if (recorded->counts.size() != 1) return false;
    const std::vector<std::uint32_t>& seen = recorded->counts.begin()->second;
    return seen.size() % 2 == 0 && std::find(seen.begin(), seen.end(), 0u) != seen.end();
  }, "the strategy's last release");
  krel::events::remove_callback(watching);
  // Events of different holders may be recorded out of order, but the dispatcher's first reference
  // comes before any other holder exists, and every reference taken is dropped.
  std::lock_guard<std::mutex> hold(recorded->guard);
  const std::vector<std::uint32_t>& seen = recorded->counts.begin()->second;
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0u), 1);
}

std::string participants_name(const ::testing::TestParamInfo<std::uint64_t>& info) {
  return "P" + std::to_string(info.param);
}

// Whatever the number of participants: a loop in a canceled group that did not run every index
// throws one canceled_exception, and one that returns normally has run every index.
class CanceledLoop : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CanceledLoop, InAGroupCanceledBeforeRunsNoBodyAndThrowsOneCanceledException) {
  krel::group_ptr work = krel::create_group("work");
  work->cancel();
  std::atomic<int> calls{0};
  for (long n : {1L, 7L, 1000L}) {
    try {
      krel::pfor_each(work, 0L, n, [&](long) { calls.fetch_add(1); }, tuner(GetParam(), 1));
      ADD_FAILURE() << "a loop that ran nothing returned normally";
    } catch (const krel::canceled_exception&) {
    }
  }
  EXPECT_EQ(calls.load(), 0);
}

// The cancel comes at every moment of a loop's life: before it starts, while it sets up its tasks,
// while it runs and after it has ended.
TEST_P(CanceledLoop, CanceledAtAnyMomentEitherRanEveryIndexOrSaysSo) {
  const long n = 2000;
  const int rounds = static_cast<int>(krel_test::stress_size(300));
  int completed = 0, canceled = 0;
  for (int round = 0; round < rounds; ++round) {
    krel::group_ptr work = krel::create_group("work");
    index_counts counts(0, n);
    std::atomic<bool> go{false};
    std::thread canceler([&] {
      krel_test::wait_until([&] { return go.load(); }, "the loop's start");
      for (int spin = 0; spin < round % 100 * 20; ++spin) krel::internal::cpu_relax();
      work->cancel();
    });
    bool threw = false;
    try {
      go.store(true);
      krel::pfor_each(work, 0L, n, [&](long i) { counts.hit(i); }, tuner(GetParam(), 1));
    } catch (const krel::canceled_exception&) {
      threw = true;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "a canceled loop threw " << other.what() << " instead of one canceled_exception";
    }
    canceler.join();
    ASSERT_EQ(counts.repeated(), 0u) << "round " << round;
    if (!threw) {
      ASSERT_EQ(counts.wrong(), std::vector<long>{}) << "a loop that returned normally ran every index, round "
                                                      << round;
      ++completed;
    } else {
      ++canceled;
    }
  }
  RecordProperty("completed", completed);
  RecordProperty("canceled", canceled);
}

INSTANTIATE_TEST_SUITE_P(Participants, CanceledLoop, ::testing::Values(1, 2, 4, 16, 64), participants_name);

// A body that throws in the middle of the loop, whatever the number of participants: the caller
// gets that exception as itself, once every participant has finished, and no index ran twice.
class ThrowingLoop : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ThrowingLoop, AThrowMidLoopReachesTheCallerAsItself) {
  const long n = 20000;
  for (int round = 0; round < 20; ++round) {
    index_counts counts(0, n);
    std::atomic<int> running{0};
    try {
      krel::pfor_each(0L, n, [&](long i) {
        running.fetch_add(1);
        counts.hit(i);
        if (i == n / 2 + round) {
          running.fetch_sub(1);
          throw std::out_of_range("middle");
        }
        running.fetch_sub(1);
      }, tuner(GetParam(), 1));
      FAIL() << "the body's exception reaches the caller";
    } catch (const std::out_of_range& failure) {
      EXPECT_STREQ(failure.what(), "middle");
    }
    EXPECT_EQ(running.load(), 0) << "a participant still ran when the caller got the exception";
    ASSERT_EQ(counts.repeated(), 0u) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Participants, ThrowingLoop, ::testing::Values(1, 2, 4, 16, 64), participants_name);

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

// A loop returns once every index has run, without waiting for its worker tasks to start: here no
// worker is free until the loops have returned, and the tasks left queued start later, find nothing
// left, call no body (the per-round counts are gone by then) and end.
TEST(PforEach, WorkerTasksThatStartAfterTheLoopReturnedCallNothingAndEnd) {
  const std::size_t workers = contexts();
  std::atomic<bool> held{true};
  std::atomic<std::size_t> holding{0};
  krel::group_ptr holders = krel::create_group();
  for (std::size_t w = 0; w < workers; ++w) {
    krel::launch(holders, [&] {
      holding.fetch_add(1);
      while (held.load()) std::this_thread::yield();
    });
  }
  krel_test::wait_until([&] { return holding.load() == workers; }, "every worker held");
  const int rounds = 20;
  std::atomic<long> calls{0};
  for (int round = 0; round < rounds; ++round) {
    index_counts counts(0, 64);
    krel::pfor_each(0L, 64L, [&](long i) {
      counts.hit(i);
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }, tuner(4, 1));
    ASSERT_TRUE(counts.wrong().empty()) << "round " << round;
  }
  EXPECT_GT(krel::internal::live_loop_tasks().load(), 0u) << "every worker task started before its loop returned";
  held = false;
  holders->wait_for();
  wait_for_the_loop_tasks_to_end("every worker task ended");
  EXPECT_EQ(calls.load(), 64L * rounds);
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

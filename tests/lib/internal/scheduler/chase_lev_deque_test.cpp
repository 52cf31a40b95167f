/*
 * Puts a work-stealing deque through order checks on one thread, growth at full capacity, and
 * races between one owner and several thieves. The entries are small integers cast to task
 * pointers and never dereferenced, so a taken value tells which push it came from. In the threaded
 * tests the test's own thread does all pushing and popping, while the spawned threads only steal.
 * What they take goes into atomics or into one vector per thread, which the test thread reads once
 * the takers have finished.
 */
#include "lib/internal/scheduler/chase_lev_deque.hh"
#include "param_names.hh"

#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace krel::internal {
class task;
}

namespace {

using krel::internal::task;
using deque_type = chase_lev_deque<task*, true>;

// Callers number their entries from 1, because 0 would become the null pointer that pop and steal
// return for an empty deque.
task* entry(std::uint64_t value) { return reinterpret_cast<task*>(static_cast<std::uintptr_t>(value)); }
std::uint64_t value_of(task* taken) { return reinterpret_cast<std::uintptr_t>(taken); }

TEST(ChaseLevDeque, OwnerTakesTheNewestAndThievesTheOldest) {
  deque_type deque;
  // From oldest to newest the deque holds 1 2 3 4 5. The first steal leaves 2 to 5, two pops leave
  // 2 and 3, the second steal takes 2, and the last pop gets 3.
  for (std::uint64_t v = 1; v <= 5; ++v) deque.push(entry(v));
  EXPECT_EQ(deque.size(), 5u);
  EXPECT_EQ(value_of(deque.steal()), 1u);
  EXPECT_EQ(value_of(deque.pop()), 5u);
  EXPECT_EQ(value_of(deque.pop()), 4u);
  EXPECT_EQ(value_of(deque.steal()), 2u);
  EXPECT_EQ(value_of(deque.pop()), 3u);
  EXPECT_EQ(deque.pop(), nullptr);
  EXPECT_EQ(deque.steal(), nullptr);
  EXPECT_EQ(deque.size(), 0u);
  // Neither empty answer moved bottom or top apart.
  deque.push(entry(6));
  EXPECT_EQ(deque.size(), 1u);
}

TEST(ChaseLevDeque, WorkTokensTravelUnchanged) {
  deque_type deque;
  // Both low bits of 3 are set, so a deque that kept marks of its own in those bits would hand
  // back another value.
  deque.push(entry(3));
  deque.push(entry(1024));
  EXPECT_EQ(value_of(deque.steal()), 3u);
  EXPECT_EQ(value_of(deque.pop()), 1024u);
}

// The push that finds the array full doubles it; every entry keeps its index, so both ends still
// give the entries in order. Steals before the fill move top, so that the old entries wrap around
// the old array and sit at other slots in the new one.
struct growth_case {
  // Must not exceed the initial capacity, since the steals follow a single fill of the array.
  std::uint64_t stolen_before_growth;
  bool drain_by_steal;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of growth_case.
void PrintTo(const growth_case& c, std::ostream* out) {
  *out << c.stolen_before_growth << " stolen, then drained by " << (c.drain_by_steal ? "steals" : "pops");
}

class DequeGrowth : public testing::TestWithParam<growth_case> {};

TEST_P(DequeGrowth, EntriesKeepTheirOrder) {
  const growth_case& c = GetParam();
  constexpr std::uint64_t slots = std::uint64_t{1} << deque_type::initial_log2_size;
  deque_type deque;
  std::uint64_t next = 1;
  for (; next <= slots; ++next) deque.push(entry(next));
  for (std::uint64_t v = 1; v <= c.stolen_before_growth; ++v) ASSERT_EQ(value_of(deque.steal()), v);
  // Fills the array again without growing it. With 100 stolen, the live values are now 101 to
  // slots + 100.
  for (std::uint64_t i = 0; i < c.stolen_before_growth; ++i) deque.push(entry(next++));
  ASSERT_EQ(deque.capacity(), slots);
  ASSERT_EQ(deque.size(), slots);

  // next is not advanced here, so it still names the newest entry when last is set from it.
  deque.push(entry(next));
  EXPECT_EQ(deque.capacity(), 2 * slots);
  EXPECT_EQ(deque.size(), slots + 1);

  const std::uint64_t first = c.stolen_before_growth + 1;
  const std::uint64_t last = next;
  if (c.drain_by_steal) {
    for (std::uint64_t v = first; v <= last; ++v) ASSERT_EQ(value_of(deque.steal()), v);
  } else {
    // first is at least 1, so the unsigned v stops at first - 1 and cannot wrap below zero.
    for (std::uint64_t v = last; v >= first; --v) ASSERT_EQ(value_of(deque.pop()), v);
  }
  EXPECT_EQ(deque.steal(), nullptr);
  EXPECT_EQ(deque.pop(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FromEitherEnd, DequeGrowth,
                         testing::Values(growth_case{0, true}, growth_case{0, false}, growth_case{100, true},
                                         growth_case{100, false}, growth_case{4095, true},
                                         growth_case{4095, false}),
                         [](const testing::TestParamInfo<growth_case>& param_info) {
                           // Test names may hold only letters, digits and underscores; {100, true}
                           // gives Stolen100ThenStolen.
                           return "Stolen" + std::to_string(param_info.param.stolen_before_growth) +
                                  (param_info.param.drain_by_steal ? "ThenStolen" : "ThenPopped");
                         });

// One entry, the owner popping while the thieves steal: exactly one of them gets it, and the deque
// is left with bottom equal to top (the next push makes its size 1).
class DequeLastEntry : public testing::TestWithParam<int> {};

TEST_P(DequeLastEntry, GoesToExactlyOneTaker) {
  const int thief_count = GetParam();
  const std::uint64_t rounds = krel_test::stress_size(20000);
  deque_type deque;
  std::atomic<std::uint64_t> round{0};
  std::atomic<std::uint64_t> finished{0};
  std::atomic<std::uint64_t> takers{0};
  std::atomic<std::uint64_t> wrong_entries{0};

  std::vector<std::thread> thieves;
  for (int i = 0; i < thief_count; ++i) {
    thieves.emplace_back([&] {
      for (std::uint64_t r = 1; r <= rounds; ++r) {
        // Acquire pairs with the owner's release store, which makes the push of r visible. The
        // owner cannot go past r until this thief has counted itself finished.
        krel_test::wait_until([&] { return round.load(std::memory_order_acquire) >= r; });
        // Each thief tries once a round, and null is a valid answer: the owner or another thief
        // may have been quicker.
        if (task* taken = deque.steal()) {
          takers.fetch_add(1);
          if (value_of(taken) != r) wrong_entries.fetch_add(1);
        }
        // Has to follow the updates of takers and wrong_entries, so that an owner who sees the
        // full count also sees them.
        finished.fetch_add(1, std::memory_order_release);
      }
    });
  }

  std::uint64_t rounds_without_one_taker = 0;
  std::uint64_t rounds_with_bottom_off_top = 0;
  for (std::uint64_t r = 1; r <= rounds; ++r) {
    deque.push(entry(r));
    // The thieves still wait for round r, so nothing can take the entry yet and the size must be
    // exactly 1.
    if (deque.size() != 1) ++rounds_with_bottom_off_top;
    round.store(r, std::memory_order_release);
    if (task* taken = deque.pop()) {
      takers.fetch_add(1);
      if (value_of(taken) != r) wrong_entries.fetch_add(1);
    }
    // finished is never reset: with 3 thieves, round 2 ends when it reaches 6.
    krel_test::wait_until([&] { return finished.load(std::memory_order_acquire) == r * thief_count; });
    // Reads the count and clears it for the next round; every thief is idle at this point.
    if (takers.exchange(0) != 1) ++rounds_without_one_taker;
  }
  for (std::thread& thief : thieves) thief.join();

  EXPECT_EQ(rounds_without_one_taker, 0u);
  EXPECT_EQ(rounds_with_bottom_off_top, 0u);
  EXPECT_EQ(wrong_entries.load(), 0u);
  deque.push(entry(1));
  EXPECT_EQ(deque.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Thieves, DequeLastEntry, testing::Values(1, 3, 7), krel_test::printed_name());

// The owner pushes in bursts, some longer than the array, and pops part of each burst while the
// thieves steal; at the end every entry has been taken exactly once.
class DequeStress : public testing::TestWithParam<int> {};

TEST_P(DequeStress, EveryEntryIsTakenExactlyOnce) {
  const int thief_count = GetParam();
  const std::uint64_t total = krel_test::stress_size(1000000);
  const std::uint64_t bursts[] = {1, 2, 9, 300, 5000, 9000, 17};
  deque_type deque;
  std::atomic<bool> owner_done{false};

  // Slot 0 belongs to the owner and slot i + 1 to thief i. Each thread appends to its own vector,
  // so no lock is needed.
  std::vector<std::vector<std::uint64_t>> taken(thief_count + 1);
  std::vector<std::thread> thieves;
  for (int i = 0; i < thief_count; ++i) {
    thieves.emplace_back([&, mine = &taken[i + 1]] {
      for (;;) {
        // A null steal ends the thief only after owner_done is set. The owner sets it after
        // popping until empty and pushes nothing afterwards, so no entry is left behind.
        if (task* stolen = deque.steal()) {
          mine->push_back(value_of(stolen));
        } else if (owner_done.load(std::memory_order_acquire)) {
          return;
        }
      }
    });
  }

  std::vector<std::uint64_t>& popped = taken[0];
  std::uint64_t next = 1;
  for (std::size_t b = 0; next <= total; ++b) {
    const std::uint64_t burst = bursts[b % std::size(bursts)];
    for (std::uint64_t i = 0; i < burst && next <= total; ++i) deque.push(entry(next++));
    // The division rounds down: a burst of 1 pops nothing, 9 pops 4 and 5000 pops 2500. The rest
    // stays for the thieves and later pops.
    for (std::uint64_t i = 0; i < burst / 2; ++i)
      if (task* mine = deque.pop()) popped.push_back(value_of(mine));
  }
  while (task* mine = deque.pop()) popped.push_back(value_of(mine));
  owner_done.store(true, std::memory_order_release);
  for (std::thread& thief : thieves) thief.join();

  krel_test::expect_each_taken_once(taken, total);
  // Recorded rather than asserted, since growth depends on how fast the thieves keep up.
  RecordProperty("final_capacity", static_cast<int>(deque.capacity()));
}

INSTANTIATE_TEST_SUITE_P(Thieves, DequeStress, testing::Values(4, 7, 14), krel_test::printed_name());

}  // namespace

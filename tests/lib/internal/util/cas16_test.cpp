#include <krel/internal/util/cas16.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <dlfcn.h>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace {

using krel::internal::compare_and_swap_16;
using krel::internal::load_16;
using krel::internal::uint128;

constexpr uint128 pair(std::uint64_t high, std::uint64_t low) { return uint128{high} << 64 | low; }
constexpr std::uint64_t high_half(uint128 value) { return static_cast<std::uint64_t>(value >> 64); }
constexpr std::uint64_t low_half(uint128 value) { return static_cast<std::uint64_t>(value); }

TEST(Cas16, IsLockFreeOnThisArchitecture) {
  // The operation compiled to instructions (on Arm, possibly libgcc's lock-free helper that picks
  // `caspal` or an exclusive pair loop): had it become a call into libatomic, whose 16-byte
  // operations may take a lock, this program would not have linked without it, and it is not loaded.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "__atomic_compare_exchange_16"), nullptr);
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  EXPECT_NE(ecx & bit_CMPXCHG16B, 0u) << "this processor has no cmpxchg16b";
#elif defined(__aarch64__)
  // Both paths are lock-free; which one this core takes is worth seeing in the results.
  RecordProperty("path", (getauxval(AT_HWCAP) & HWCAP_ATOMICS) != 0 ? "caspal" : "ldxp/stlxp");
#else
  FAIL() << "no lock-free 16-byte compare-and-swap is known for this architecture";
#endif
}

struct swap_case {
  const char* name;
  uint128 initial;
  uint128 expected;
  bool swaps;
};

TEST(Cas16, SwapsOnlyWhenBothHalvesMatchAndOtherwiseHandsBackTheValue) {
  const uint128 desired = pair(0x1111222233334444, 0x5555666677778888);
  const swap_case cases[] = {
      {"both halves match", pair(1, 2), pair(1, 2), true},
      {"only the low half matches", pair(1, 2), pair(9, 2), false},
      {"only the high half matches", pair(1, 2), pair(1, 9), false},
      {"all bits set", pair(~0ull, ~0ull), pair(~0ull, ~0ull), true},
      {"all bits set but the top one", pair(~0ull, ~0ull), pair(~0ull >> 1, ~0ull), false},
  };
  for (const swap_case& c : cases) {
    alignas(16) volatile uint128 cell = c.initial;
    uint128 expected = c.expected;
    EXPECT_EQ(compare_and_swap_16(&cell, expected, desired), c.swaps) << c.name;
    EXPECT_TRUE(cell == (c.swaps ? desired : c.initial)) << c.name;
    EXPECT_TRUE(expected == (c.swaps ? c.expected : c.initial)) << c.name;
  }
}

TEST(Cas16, LoadReturnsTheWholeValueAndLeavesItInPlace) {
  for (const uint128 value : {pair(0, 0), pair(0, 1), pair(1, 0), pair(~0ull, 42)}) {
    alignas(16) volatile uint128 cell = value;
    EXPECT_TRUE(load_16(&cell) == value);
    EXPECT_TRUE(cell == value);
  }
}

// The cell holds a count in its high half and a function of it in its low half, so that a value
// made of two different writes shows.
constexpr std::uint64_t mark_of(std::uint64_t count) { return count * 0x9e3779b97f4a7c15ull + 1; }
constexpr uint128 counted(std::uint64_t count) { return pair(count, mark_of(count)); }
constexpr bool is_whole(uint128 value) { return low_half(value) == mark_of(high_half(value)); }

TEST(Cas16, ConcurrentIncrementsAreNeitherLostNorTornAndLoadsSeeWholeValues) {
  constexpr int writers = 4;
  constexpr int readers = 2;
  constexpr std::uint64_t increments = 100000;  // per writer
  alignas(16) volatile uint128 cell = counted(0);
  std::atomic<bool> start{false};
  std::atomic<int> writers_done{0};
  std::atomic<int> torn_replaced{0};  // successful swaps of a value that was not whole
  std::atomic<int> torn_loaded{0};
  std::atomic<int> went_back{0};  // loads that saw a smaller count than the load before

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      while (!start.load(std::memory_order_acquire)) {
      }
      uint128 seen = 0;
      for (std::uint64_t i = 0; i < increments; ++i) {
        while (!compare_and_swap_16(&cell, seen, counted(high_half(seen) + 1))) {
        }
        if (!is_whole(seen)) torn_replaced.fetch_add(1, std::memory_order_relaxed);
      }
      writers_done.fetch_add(1, std::memory_order_release);
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      while (!start.load(std::memory_order_acquire)) {
      }
      std::uint64_t last = 0;
      while (writers_done.load(std::memory_order_acquire) < writers) {
        const uint128 value = load_16(&cell);
        if (!is_whole(value)) torn_loaded.fetch_add(1, std::memory_order_relaxed);
        if (high_half(value) < last) went_back.fetch_add(1, std::memory_order_relaxed);
        last = high_half(value);
      }
    });
  }
  start.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(load_16(&cell) == counted(writers * increments)) << high_half(load_16(&cell));
  EXPECT_EQ(torn_replaced.load(), 0);
  EXPECT_EQ(torn_loaded.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
}

}  // namespace

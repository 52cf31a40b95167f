#include "lib/internal/scheduler/atomic_word_pair.hh"

#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using krel::internal::atomic_word_pair;

// Compiled here as the library compiles it, but kept out of line so that its code can be examined.
__attribute__((noinline)) bool compare_and_swap_out_of_line(atomic_word_pair* pair, std::uint64_t expected_low,
                                                            std::uint64_t expected_high, std::uint64_t desired_low,
                                                            std::uint64_t desired_high) {
  return pair->compare_and_swap(expected_low, expected_high, desired_low, desired_high);
}

TEST(AtomicWordPair, ChangesOnlyWhenBothWordsMatch) {
  atomic_word_pair pair;
  pair.initialize(3, 0);
  EXPECT_FALSE(compare_and_swap_out_of_line(&pair, 3, 1, 5, 42));
  EXPECT_FALSE(compare_and_swap_out_of_line(&pair, 2, 0, 5, 42));
  EXPECT_EQ(pair.low(), 3u);
  EXPECT_EQ(pair.high(), 0u);
  EXPECT_TRUE(compare_and_swap_out_of_line(&pair, 3, 0, 5, 0xffffffffffffffffu));
  EXPECT_EQ(pair.low(), 5u);
  EXPECT_EQ(pair.high(), 0xffffffffffffffffu);
}

// Lock-free means one instruction that the processor has: no call into a library that might take a
// lock. The compare-and-swap must be a `lock cmpxchg16b`, and this processor must support it.
TEST(AtomicWordPair, CompareAndSwapIsOneInstructionOfThisProcessor) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the instruction check knows only x86_64; 64-bit Arm has the exclusive pair in its base set";
#else
  if (krel_test::under_thread_sanitizer) GTEST_SKIP() << "ThreadSanitizer replaces atomic operations by calls";
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  EXPECT_NE(ecx & bit_CMPXCHG16B, 0u) << "the processor has no cmpxchg16b";

  // lock (F0), a REX prefix with W set (48-4F), 0F C7, and a ModRM byte whose reg field is 1.
  const auto* code = reinterpret_cast<const unsigned char*>(&compare_and_swap_out_of_line);
  bool found = false;
  for (int i = 0; i + 4 < 256 && !found; ++i)
    found = code[i] == 0xf0 && (code[i + 1] & 0xf8) == 0x48 && code[i + 2] == 0x0f && code[i + 3] == 0xc7 &&
            ((code[i + 4] >> 3) & 7) == 1;
  EXPECT_TRUE(found) << "no lock cmpxchg16b in the compare-and-swap";
#endif
}

// Threads add 1 to the pair {n, ~n} by compare-and-swap. A read may be torn, but a swap never is: a
// swap that succeeds found the pair consistent, and every increment counts.
TEST(AtomicWordPair, BothWordsChangeTogether) {
  constexpr int thread_count = 8;
  const std::uint64_t per_thread = krel_test::stress_size(100000);
  atomic_word_pair pair;
  pair.initialize(0, ~std::uint64_t{0});
  std::atomic<std::uint64_t> inconsistent{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&] {
      for (std::uint64_t done = 0; done < per_thread;) {
        const std::uint64_t low = pair.low();
        const std::uint64_t high = pair.high();
        if (!pair.compare_and_swap(low, high, low + 1, ~(low + 1))) continue;
        ++done;
        if (high != ~low) inconsistent.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(inconsistent.load(), 0u);
  EXPECT_EQ(pair.low(), thread_count * per_thread);
  EXPECT_EQ(pair.high(), ~(thread_count * per_thread));
}

}  // namespace

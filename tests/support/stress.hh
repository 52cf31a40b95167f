#pragma once

// Sizes and waiting for the stress tests. ThreadSanitizer runs them about ten times slower, so they
// do a tenth of the work there; what they assert (every entry accounted for exactly once) is the
// same at every size.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KREL_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KREL_TEST_UNDER_TSAN 1
#endif
#endif

namespace krel_test {

#if defined(KREL_TEST_UNDER_TSAN)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif

constexpr std::size_t stress_size(std::size_t full) { return under_thread_sanitizer ? full / 10 : full; }

// Waits for the condition until a generous deadline; false when it passed. It yields rather than
// spins: the suite runs tests in parallel, so there may be more threads than cores.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits for a condition that other threads make true soon, from any thread of the test. A condition
// that never comes true is a fault of the code under test: the process stops with a message rather
// than hanging until CTest's timeout.
template <typename Condition>
void wait_until(Condition condition, const char* what = "a condition the test waits for") {
  if (eventually(condition)) return;
  std::fprintf(stderr, "wait_until: %s did not come true within 30 s\n", what);
  std::abort();
}

// Lets `parties` threads begin a racing step together: each calls arrive() and returns once all
// have arrived.
class start_line {
 public:
  explicit start_line(int parties) : m_parties(parties) {}
  void arrive() {
    m_arrived.fetch_add(1);
    while (m_arrived.load() < m_parties) std::this_thread::yield();
  }

 private:
  const int m_parties;
  std::atomic<int> m_arrived{0};
};

// Checks that the values 1 to total were taken exactly once across all the lists.
inline void expect_each_taken_once(const std::vector<std::vector<std::uint64_t>>& taken, std::uint64_t total) {
  std::vector<std::uint8_t> times(total + 1, 0);
  std::uint64_t out_of_range = 0;
  for (const std::vector<std::uint64_t>& one : taken)
    for (std::uint64_t v : one) {
      if (v == 0 || v > total) {
        ++out_of_range;
      } else if (times[v] < 255) {
        ++times[v];
      }
    }
  std::uint64_t lost = 0, duplicated = 0;
  for (std::uint64_t v = 1; v <= total; ++v) {
    lost += times[v] == 0;
    duplicated += times[v] > 1;
  }
  EXPECT_EQ(out_of_range, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicated, 0u);
}

}  // namespace krel_test

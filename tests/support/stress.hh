#pragma once

// Sizes and waiting for the stress tests. ThreadSanitizer runs them about ten times slower, so they
// do a tenth of the work there; what they assert (every entry accounted for exactly once) is the
// same at every size.

#include <cstddef>
#include <thread>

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

// Waits for a condition that other threads make true soon. It yields rather than spins: the suite
// runs tests in parallel, so there may be more threads than cores.
template <typename Condition>
void wait_until(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

}  // namespace krel_test

// The task-aware mutex's contended path.

#include <krel/internal/synchronization/mutex.hh>

#include <krel/internal/task/task.hh>

namespace krel::internal {

namespace {
// Tries of the compare-and-swap, each failed one followed by a yield, before the locker waits.
constexpr int yielding_attempts = 10;
}  // namespace

// Yields let other tasks run first when the calling thread runs a task; a plain thread just tries
// again.
void mutex::lock_contended() {
  // lock() made the first attempt.
  task::yield();
  for (int attempt = 2; attempt <= yielding_attempts; ++attempt) {
    if (try_lock()) return;
    task::yield();
  }
  if (try_lock()) return;
  // From here the word says that waiters may be queued, so the unlock that follows wakes one.
  while (m_word.exchange(2, std::memory_order_acquire) != 0) m_futex.wait(&m_word, 2);
}

}  // namespace krel::internal

#include "lib/internal/synchronization/simplebarrier.hh"

#include <krel/exception.hh>

namespace krel::internal {

simple_barrier::simple_barrier(std::size_t parties) : m_count(parties) {
  if (parties < 2) {
    throw fatal_exception("Simple barrier requires at least two threds", "src/lib/internal/synchronization/simplebarrier",
                          50, "simple_barrier");
  }
}

void simple_barrier::wait() {
  // The decrement may come before the lock: whoever finds 0 under the lock wakes the rest, and a
  // party that locks later finds 0 and does not wait.
  const std::size_t left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  std::unique_lock<std::mutex> hold(m_mutex);
  if (left == 0) {
    m_condition.notify_all();
    return;
  }
  m_condition.wait(hold, [this] { return m_count.load(std::memory_order_acquire) == 0; });
}

}  // namespace krel::internal

#include <krel/internal/patterns/live_loop_tasks.hh>

#include <thread>

namespace krel::internal {

std::atomic<std::uint64_t>& live_loop_tasks() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void wait_for_live_loop_tasks(std::chrono::steady_clock::duration patience) {
  const std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + patience;
  while (live_loop_tasks().load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace krel::internal

/*
 * Holds one process-wide atomic counter that starts at zero.
 */
#include <krel/internal/patterns/live_loop_tasks.hh>

namespace krel::internal {

std::atomic<std::uint64_t>& live_loop_tasks() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

}  // namespace krel::internal

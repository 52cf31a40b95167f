#pragma once

// The worker tasks of parallel loops that exist in the process: made and not yet finished. A loop
// returns once every index has run, without waiting for the worker tasks it sent to start; one that
// starts later finds nothing left and ends. Shut-down lets those still queued end before it stops
// the workers, so that none is left in a queue at the process's end, holding its loop's state and
// group.
//
//   make_cputask(attributes, [alive = live_loop_task(), ...] { ... }, loop_group);

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstdint>
#include <utility>

namespace krel::internal {

// Raised by every thread that makes a loop's worker task, lowered by the thread that finishes it;
// read by shut-down.
KREL_API std::atomic<std::uint64_t>& live_loop_tasks();

// Counts one task in live_loop_tasks() for as long as the task's body object lives: a task's body
// is destroyed exactly once, when the task finishes, also when it never ran. Only the object a
// move leaves behind is not counted.
class live_loop_task {
 public:
  live_loop_task() { live_loop_tasks().fetch_add(1, std::memory_order_relaxed); }
  live_loop_task(live_loop_task&& other) noexcept : m_counted(std::exchange(other.m_counted, false)) {}
  live_loop_task& operator=(live_loop_task&&) = delete;
  // Release: what the task did happens before shut-down sees the count at zero (acquire).
  ~live_loop_task() {
    if (m_counted) live_loop_tasks().fetch_sub(1, std::memory_order_release);
  }

 private:
  bool m_counted = true;
};

}  // namespace krel::internal

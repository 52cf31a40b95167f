#pragma once

// Device threads and their schedulers. A worker of a device pool is one device_thread; one scheduler
// at a time serves it, running the scheduler loop: take an entry from the own deque or steal one,
// claim the task and execute it, until told to stop.

#include <krel/internal/scheduler/task_domain.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/export.hh>

#include <cstdint>

namespace krel::internal {

class device_thread;

class KREL_API scheduler {
 public:
  // Claims the task for the scheduler and executes it; false when another scheduler had claimed it
  // first (this copy's reference is then dropped). With `count_nesting` the execution counts as one
  // more task running inline on this scheduler.
  static bool execute_task(scheduler* s, task* t, bool count_nesting, task_domain domain);

  // Returns when t has finished, the calling thread then serving some device thread as this
  // scheduler; with t null, after other work has had its turn.
  void wait_for_task(task* t);

  device_thread* get_device_thread() const { return m_device_thread; }
  // Read and written only by the thread that drives this scheduler.
  std::uint32_t& inline_nesting() { return m_inline_nesting; }

 private:
  device_thread* m_device_thread = nullptr;
  std::uint32_t m_inline_nesting = 0;
};

class KREL_API device_thread {
 public:
  std::uint16_t get_id() const { return m_id; }
  task_domain get_domain() const { return m_domain; }

 private:
  std::uint16_t m_id = 0;
  task_domain m_domain = task_domain::any_core;
};

}  // namespace krel::internal

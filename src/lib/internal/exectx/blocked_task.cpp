// Waking the waiters that a futex queues.

#include "lib/internal/exectx/blocked_task.hh"

#include "lib/internal/scheduler/scheduler.hh"

#include <krel/internal/synchronization/futex.hh>
#include <krel/internal/task/cputask.hh>

#include <utility>

namespace krel::internal {

void blocked_task::wakeup() {
  // The record is not touched after this call: once the task has run, its waiter frees the record
  // (and with it this reference); the launch holds the task's own reference meanwhile.
  m_task->launch_legacy(nullptr, nullptr, true);
}

void blocked_krel_task::block(exectx& ctx) { m_replacement->execute(ctx); }

void blocked_krel_task::cleanup() { m_waiting->take_over_after(*m_task); }

void blocked_krel_task::abandon() {
  m_replacement->get_device_thread()->set_thread_scheduler(m_waiting);
  delete std::exchange(m_replacement, nullptr);
  m_waiting->m_resume_task = nullptr;
}

blocked_blocking_task::blocked_blocking_task() : m_semaphore(std::make_shared<semaphore>()) {
  // The body holds the semaphore by value: the waiter frees this record once it is signaled.
  const std::shared_ptr<semaphore> woken = m_semaphore;
  m_task = krel_shared_ptr<task>::adopt(
      make_cputask(legacy::add_attr(task_attr::runtime_stub, task_attr_yield{}), [woken] { woken->signal(); }));
}

void blocked_timed_task::wakeup() { release_timed_flag(m_flag); }

}  // namespace krel::internal

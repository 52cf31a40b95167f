#pragma once

// The job of a blocking-pool thread: one task with the blocking attribute, of which it holds one
// reference while it is not empty. The job stays in its thread after the task has run, so an idle
// thread keeps its last task until it gets the next job or ends. Its references are taken and
// dropped inside the placement and the pool's steps: a callback of their events that throws is a
// fatal stop.
//
//   blocking_pool->schedule(blocking_thread_adaptor(t));   // events: t reffed, reffed, unreffed

#include "lib/internal/threadpool/threadpool.hh"

namespace krel::internal {

class task;

class blocking_thread_adaptor {
 public:
  blocking_thread_adaptor() = default;
  // Takes one reference of the task.
  explicit blocking_thread_adaptor(task* t);
  blocking_thread_adaptor(blocking_thread_adaptor&& other) noexcept : m_task(other.m_task) { other.m_task = nullptr; }
  // Holds the other's task with a reference of its own, then drops the other's reference.
  blocking_thread_adaptor& operator=(blocking_thread_adaptor&& other);
  ~blocking_thread_adaptor();

  // Runs the task on the calling thread, which counts as a runtime thread.
  void operator()();

  task* held_task() const { return m_task; }

 private:
  task* m_task = nullptr;
};

using blocking_pool = locked_threadpool<blocking_thread_adaptor>;

// The process-wide blocking pool: stored by start-up, cleared by shut-down; read by placement.
extern std::atomic<blocking_pool*> g_blocking_pool;

}  // namespace krel::internal

#pragma once

// The records that a futex queues for its waiters: each knows how to wake its waiter.
//
//   exectx waiting;                                           // a task on scheduler s:
//   std::unique_ptr<blocked_krel_task> b = s->create_blocked_task(waiting);
//   queue(b.get());                                           // a waker calls b->wakeup()
//   b->block(waiting);                                        // parks; the core serves other work
//   b->cleanup();                                             // back on its device thread
//
// A waiter on a scheduler is woken by a resume task, a thread without one by a signal task that
// signals its semaphore; both are launched by the waker and carry the yield attribute: the resume
// task waits in the later lane of the waiter's device thread's inbox, the signal task in the shared
// queue. A timed waiter is woken by setting the flag it watches.

#include "lib/internal/exectx/exectx.hh"
#include "lib/internal/synchronization/semaphore.hh"

#include <krel/internal/task/task.hh>
#include <krel/internal/util/krel_shared_ptr.hh>

#include <atomic>
#include <memory>

namespace krel::internal {

class scheduler;

class blocked_task {
 public:
  blocked_task() = default;
  explicit blocked_task(krel_shared_ptr<task> wakes) : m_task(std::move(wakes)) {}
  blocked_task(const blocked_task&) = delete;
  blocked_task& operator=(const blocked_task&) = delete;
  virtual ~blocked_task() = default;

  // Launches the task that wakes the waiter. The waiter may destroy this record as soon as that
  // task has run, so nothing here touches the record after the launch.
  virtual void wakeup();

  // Whether the waker frees the record after its wake-up: only a timed waiter, which holds nothing
  // but the flag, leaves it to the waker.
  virtual bool freed_by_waker() const { return false; }

  // When the record could not be queued: undoes what making it set up.
  virtual void abandon() {}

 protected:
  krel_shared_ptr<task> m_task;
};

// A waiter that runs a task on a scheduler: its resume task names the waiter's context.
class blocked_krel_task : public blocked_task {
 public:
  blocked_krel_task(krel_shared_ptr<task> resume, scheduler* waiting)
      : blocked_task(std::move(resume)), m_waiting(waiting) {}

  // Starts the replacement scheduler from `ctx`, which parks, and returns once ctx has been resumed.
  void block(exectx& ctx);
  // After the wake-up: the waiting scheduler takes back its device thread from the scheduler that
  // ran the resume task, and destroys that scheduler.
  void cleanup();
  // The waiting scheduler takes its device thread back from the replacement, which never ran, and
  // the replacement is destroyed.
  void abandon() override;

 private:
  friend class scheduler;

  // Set by create_blocked_task; serves the waiter's device thread from then on, and is destroyed by
  // whoever later replaces it.
  scheduler* m_replacement = nullptr;
  scheduler* const m_waiting;
};

// A waiter on a thread without a scheduler (the main thread, a blocking-pool thread, an
// application thread): it sleeps on a semaphore that its signal task signals.
class blocked_blocking_task : public blocked_task {
 public:
  blocked_blocking_task();
  void block() { m_semaphore->wait(); }

 private:
  std::shared_ptr<semaphore> m_semaphore;
};

// A timed waiter: the record holds the flag that the waiter watches.
class blocked_timed_task : public blocked_task {
 public:
  blocked_timed_task() : m_flag(new std::atomic<int>(0)) {}
  // Sets the flag to 1, or frees it when the waiter has given it up already.
  void wakeup() override;
  bool freed_by_waker() const override { return true; }
  std::atomic<int>* flag() const { return m_flag; }

 private:
  std::atomic<int>* const m_flag;
};

}  // namespace krel::internal

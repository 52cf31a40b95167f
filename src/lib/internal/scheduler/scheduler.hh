#pragma once

// Device threads and their schedulers. A worker of a device pool is one device_thread: the record
// of one execution context, with its task queue, its task domain and its pause machinery. One
// scheduler at a time serves it, running the scheduler loop: take an entry from the own deque or
// steal one, claim the task and execute it, until told to stop.
//
// A task that waits on a worker hands the device thread to a replacement scheduler on an
// execution-context pool thread and blocks; once the task it waits for has finished, a resume task
// stops whichever scheduler runs it, and the waiter takes over that scheduler's device thread. So
// the loop and the device thread are separate objects, and a device thread may be driven by a
// thread other than its own:
//
//   device_pool->schedule(device_thread_adaptor(barrier, task_domain::any_core));   // start-up
//   ...
//   scheduler* s = current_task()->owner();   // on a worker, inside a task
//   s->wait_for_task(other);                  // the core keeps working meanwhile

#include "lib/internal/exectx/exectx.hh"
#include "lib/internal/scheduler/task_queue.hh"
#include "lib/internal/threadpool/threadpool.hh"

#include <krel/internal/scheduler/task_domain.hh>
#include <krel/internal/storage/storage_map.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krel_shared_ptr.hh>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace krel::internal {

class blocked_krel_task;
class device_thread;
class simple_barrier;

class KREL_API scheduler : public exectx {
 public:
  // Takes over the device thread at once; the loop launches `initial` when it starts.
  scheduler(device_thread& served, krel_shared_ptr<task> initial);
  // Waits until the loop has returned or unwound, then destroys the scheduler-local values.
  ~scheduler() override;

  // Claims the task for the scheduler and executes it; false when another scheduler had claimed it
  // first (this copy's reference is then dropped). With `count_nesting` the execution counts as one
  // more task running inline on this scheduler.
  static bool execute_task(scheduler* s, task* t, bool count_nesting, task_domain domain);

  // Starts this scheduler's loop from the context `from` (on the same thread when `from` stands for
  // a device thread's own thread, else on an execution-context pool thread), and blocks the caller
  // until `from` is resumed.
  void execute(exectx& from);

  // Returns when t has finished, the calling thread then serving some device thread as this
  // scheduler; with t null, after other work has had its turn (a yield).
  void wait_for_task(task* t);

  // The record of a waiter that runs a task on this scheduler and is about to block on `ctx` (a
  // futex wait): a resume task naming ctx, and a replacement scheduler that has taken over the
  // device thread already and starts once the waiter blocks.
  std::unique_ptr<blocked_krel_task> create_blocked_task(exectx& ctx);

  // After the calling thread's context was resumed by `resume_task`: this scheduler takes over the
  // device thread of the scheduler that ran it, and that scheduler is destroyed.
  void take_over_after(task& resume_task);

  // Changed only by the takeover of a device thread; read by the thread that drives this scheduler.
  device_thread* get_device_thread() const { return m_device_thread.load(std::memory_order_acquire); }
  // Read and written only by the thread that drives this scheduler.
  std::uint32_t& inline_nesting() { return m_inline_nesting; }
  // The scheduler-local values; touched only by the thread that drives this scheduler.
  storage_map::storage_vector*& scheduler_storage() { return m_scheduler_storage; }

  // Whether the loop goes on: neither this scheduler nor its device thread has been stopped.
  bool is_running() const;

  // Whether the loop takes entries from its device thread's own deque (a processor domain). Written
  // by the loop when it starts; read by the thread that drives this scheduler.
  bool pops_own_deque() const { return m_pops_own_deque; }

 private:
  friend class device_thread;

  static void loop(long self);
  static void handle_entry(scheduler* s, task* entry, task_domain domain);
  // The body of a resume task, run on the scheduler that claimed it.
  static void resume_waiter(exectx* waiting);

  // Written and read only by the thread that runs the loop (a resume task body, then the loop end).
  exectx* m_context_to_resume = nullptr;
  std::atomic<device_thread*> m_device_thread{nullptr};
  // Cleared by a resume task body on the loop's own thread; read by the loop and its stealing pass.
  std::atomic<bool> m_running{true};
  // Holds one reference; read by the loop once when it starts.
  krel_shared_ptr<task> m_initial;
  storage_map::storage_vector* m_scheduler_storage = nullptr;
  std::uint32_t m_inline_nesting = 0;
  bool m_pops_own_deque = false;
};

// The predicate the scheduler loop gives the stealing pass.
struct scheduler_loop_predicate {
  const scheduler* s;
  bool running() const { return s->is_running(); }
  bool operator()() const;  // true while the runtime has not stopped
};

class KREL_API device_thread {
 public:
  // Takes ownership of the queue record; `barrier` may be null (no start barrier to wait at).
  device_thread(task_queue* queue, std::shared_ptr<simple_barrier> barrier, task_domain domain);
  // Destroys the current scheduler (after its loop has ended), the queue record and the
  // thread-local values.
  ~device_thread();
  device_thread(const device_thread&) = delete;
  device_thread& operator=(const device_thread&) = delete;

  // The worker's whole life, on its pool thread: returns once the last scheduler of the device
  // thread has stopped with no other context to resume, normally at shut-down.
  void execute();

  // Stops every scheduler that serves the device thread from now on, and wakes sleeping workers so
  // that they see it. Any thread.
  void stop();
  // At shut-down, the same as stop(); before, nothing.
  void join();

  // Runs a pause task, which holds whichever worker of the domain takes it until resume().
  void pause();
  // Releases the worker that the pause task holds, or cancels the pause task when it has not
  // started to hold one yet.
  void resume();
  bool paused() const { return m_paused.load(std::memory_order_relaxed); }

  exectx& thread_context() { return m_thread_context; }
  std::uint16_t get_id() const { return m_id; }
  task_domain get_domain() const { return m_domain; }
  task_queue& queue() const { return *m_queue; }
  bool stop_requested() const { return m_stop_requested.load(std::memory_order_acquire); }

  // Makes s the current scheduler of this device thread and this its device thread (both links).
  void set_thread_scheduler(scheduler* s);
  scheduler* get_thread_scheduler() const { return m_scheduler.load(std::memory_order_acquire); }

  // The thread-local values; touched only by the thread that drives the current scheduler (a
  // hand-over of the device thread orders one driver's use before the next one's).
  storage_map::storage_vector*& thread_storage() { return m_thread_storage; }

 private:
  // The body of a pause task.
  void hold_while_paused();

  // Released by the worker once it has passed the barrier.
  std::shared_ptr<simple_barrier> m_barrier;
  const std::uint16_t m_id;
  storage_map::storage_vector* m_thread_storage = nullptr;
  // Stands for the worker's own thread: a scheduler started from it runs on that thread.
  exectx m_thread_context{true};
  task_queue* const m_queue;
  // Written by set_thread_scheduler (the constructing or the taking-over thread); read by the
  // thread that destroys the device thread.
  std::atomic<scheduler*> m_scheduler{nullptr};
  const task_domain m_domain;
  // Set once by stop() (the shut-down thread); read by every loop that serves the device thread.
  std::atomic<bool> m_stop_requested{false};
  std::mutex m_pause_mutex;
  std::condition_variable m_pause_condition;
  // Written under m_pause_mutex; read without it by paused().
  std::atomic<bool> m_paused{false};
  krel_shared_ptr<task> m_pause_task;  // guarded by m_pause_mutex
};

// The job of a device pool thread: owns one device thread and runs its worker's life.
class device_thread_adaptor {
 public:
  device_thread_adaptor() = default;
  // A worker of the process-wide task queue set, waiting at the start barrier before its loop.
  device_thread_adaptor(std::shared_ptr<simple_barrier>& barrier, task_domain domain);
  // A worker of the given set (a null barrier: none to wait at).
  device_thread_adaptor(task_queue_list& queues, std::shared_ptr<simple_barrier> barrier, task_domain domain);
  device_thread_adaptor(device_thread_adaptor&& other) noexcept : m_device_thread(other.m_device_thread) {
    other.m_device_thread = nullptr;
  }
  device_thread_adaptor& operator=(device_thread_adaptor&& other) noexcept;
  ~device_thread_adaptor() { delete m_device_thread; }

  void operator()() { m_device_thread->execute(); }
  void stop() { m_device_thread->stop(); }
  void pause() { m_device_thread->pause(); }
  void resume() { m_device_thread->resume(); }
  bool paused() const { return m_device_thread->paused(); }
  device_thread* get() const { return m_device_thread; }

 private:
  device_thread* m_device_thread = nullptr;
};

using device_pool = locked_threadpool<device_thread_adaptor>;

}  // namespace krel::internal

// The device pools: the little-core workers (all workers on a processor that is not big.LITTLE)
// and the big-core workers. Written by start-up and shut-down; read by core affinity.
extern KREL_API krel::internal::device_pool* task_threadpool;
extern KREL_API krel::internal::device_pool* task_big_threadpool;

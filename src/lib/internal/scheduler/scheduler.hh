#pragma once

// Device threads and their schedulers. A worker of a device pool is one device_thread: the record
// of one execution context, with its task queue, its task domain and its pause machinery. One
// scheduler at a time serves it, running the scheduler loop: take an entry from the own deque or
// steal one, claim the task and execute it, until told to stop.
//
// A task that waits on a worker parks where it is and hands the device thread to a replacement
// scheduler, whose loop runs on a pooled stack of the same OS thread (exectx.hh); once the task it
// waits for has finished, its resume task goes to the device thread's inbox, whichever loop serves
// the device thread then runs it and ends, and the waiter takes the device thread back. So the loop
// and the device thread are separate objects, but a device thread never leaves its own OS thread:
//
//   device_pool->schedule(device_thread_adaptor(barrier, task_domain::any_core));   // start-up
//   ...
//   scheduler* s = current_task()->owner();   // on a worker, inside a task
//   s->wait_for_task(other);                  // the core keeps working meanwhile

#include "lib/internal/exectx/exectx.hh"
#include "lib/internal/scheduler/resume_inbox.hh"
#include "lib/internal/scheduler/task_queue.hh"
#include "lib/internal/threadpool/threadpool.hh"

#include <krel/internal/scheduler/task_domain.hh>
#include <krel/internal/storage/storage_map.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/internal/util/tls.hh>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace krel::internal {

class blocked_krel_task;
class device_thread;
class simple_barrier;

class scheduler : public exectx {
 public:
  // Takes over the device thread at once; the loop launches `initial` when it starts.
  scheduler(device_thread& served, krel_shared_ptr<task> initial);
  // The loop has ended (or never started); destroys the scheduler-local values.
  ~scheduler() override;

  // Claims the task for the scheduler and executes it; false when another scheduler had claimed it
  // first (this copy's reference is then dropped). With `count_nesting` the execution counts as one
  // more task running inline on this scheduler.
  static bool execute_task(scheduler* s, task* t, bool count_nesting, task_domain domain);

  // Starts this scheduler's loop on a pooled stack of the calling thread and parks the context
  // `from` until a loop that has ended names it.
  void execute(exectx& from);

  // Returns when t has finished, the calling thread then serving its device thread as this
  // scheduler again; with t null, after other work has had its turn (a yield).
  void wait_for_task(task* t);

  // The record of a waiter that runs a task on this scheduler and is about to park on `ctx` (a
  // futex wait): a resume task naming ctx, and a replacement scheduler that has taken over the
  // device thread already and starts once the waiter parks.
  std::unique_ptr<blocked_krel_task> create_blocked_task(exectx& ctx);

  // After the calling thread's context was resumed by `resume_task`: this scheduler takes over the
  // device thread of the scheduler that ran it, and that scheduler is destroyed.
  void take_over_after(task& resume_task);

  // The scheduler whose waiting task `t` resumes when t is a resume task, else null. A resume task
  // is owned by its waiting scheduler from its creation until a loop runs it; no other stub task
  // has an owner before it runs (a stub suits no task domain, so no waiter ever runs one inline
  // between its launch and its placement), and every task the runtime makes for itself is a stub.
  static scheduler* waiter_of(const task& t) { return t.has_attribute(task_attr::stub) ? t.owner() : nullptr; }
  // Placement of this waiting scheduler's resume task, which is ready: it goes to the inbox of the
  // device thread that holds the waiter. Any thread.
  void post_resume();
  // A loop of this scheduler's device thread: runs the resume task of the waiter posted first to
  // the inbox's lane (`yielded`: yields and futex wake-ups, else task waits), which ends this loop.
  // False when the lane is empty.
  bool resume_posted_waiter(bool yielded);

  // Changed only by the takeover of a device thread; read by the thread that drives this scheduler.
  device_thread* get_device_thread() const { return m_device_thread.load(std::memory_order_acquire); }
  // Read and written only by the thread that drives this scheduler.
  std::uint32_t& inline_nesting() { return m_inline_nesting; }
  // The scheduler-local values; touched only by the thread that drives this scheduler.
  storage_map::storage_vector*& scheduler_storage() { return m_scheduler_storage; }

  // Whether the loop goes on: neither this scheduler nor its device thread has been stopped.
  bool is_running() const;

  // The per-thread record of the OS thread that drives this scheduler (every scheduler of a device
  // thread runs on the device thread's own OS thread, which keeps its record while it lives). Set
  // by the loop when it starts; read by that thread, which so reaches its record without a lookup.
  tls::info* thread_record() const { return m_thread_record; }

  // Whether a task that this scheduler places on its own deque now is the next entry that its loop
  // takes: the loop pops that deque, and the thread runs no task (the placement comes from the end
  // of a task that the loop ran), so that nothing else happens on the thread before the loop's next
  // pop, which takes the newest entry.
  bool takes_next_placed() const { return m_pops_own_deque && m_thread_record->current_task == nullptr; }
  // When takes_next_placed(): t becomes the entry that the loop takes next, before it pops its
  // deque. The deque push and pop that would take t are left out: the owner's pop takes the newest
  // entry, and t is the newest, since a further placement pushes the kept entry first. No thief can
  // tell this from losing the race for t to the owner, and nothing reads the deque meanwhile
  // (loop). The loop's end pushes a kept entry onto the deque, for whichever loop or thief is next.
  void keep_as_next_entry(task* t) {
    if (m_next_entry != nullptr) push_kept_entry();
    m_next_entry = t;
  }

 private:
  friend class device_thread;
  friend class blocked_krel_task;
  friend class resume_inbox;

  static void loop(long self);
  static void handle_entry(scheduler* s, task* entry, task_domain domain);
  // The body of a resume task, run on the scheduler that claimed it.
  static void resume_waiter(exectx* waiting);
  // Makes `resume` the resume task of this scheduler's wait, before anybody else can see it.
  void bind_resume_task(task& resume);
  // Pushes the kept entry onto the device thread's deque.
  void push_kept_entry();

  // Written and read only by the thread that runs the loop (a resume task body, then the loop end).
  exectx* m_context_to_resume = nullptr;
  std::atomic<device_thread*> m_device_thread{nullptr};
  // Cleared by a resume task body on the loop's own thread; read by the loop and its stealing pass.
  std::atomic<bool> m_running{true};
  // Holds one reference; read by the loop once when it starts.
  krel_shared_ptr<task> m_initial;
  storage_map::storage_vector* m_scheduler_storage = nullptr;
  std::uint32_t m_inline_nesting = 0;
  // While a task of this scheduler waits: the resume task that wakes it. Written by the waiter
  // before the resume task can become ready; read by the thread that places it (through the task's
  // state word) and by the loop that runs it (through the inbox).
  task* m_resume_task = nullptr;
  // The next waiter in the inbox of the device thread; written by the posting thread before it
  // publishes this scheduler there, then by the device thread's loops.
  scheduler* m_next_posted = nullptr;
  // Read and written only by the thread that drives this scheduler.
  tls::info* m_thread_record = nullptr;
  task* m_next_entry = nullptr;
  bool m_pops_own_deque = false;
};

// The predicate the scheduler loop gives the stealing pass.
struct scheduler_loop_predicate {
  scheduler* s;
  bool running() const { return s->is_running(); }
  bool operator()() const;  // true while the runtime has not stopped
  // Runs the resume task of a waiter posted to the device thread's inbox, if there is one; the
  // loop has stopped then. `yielded`: the lane of yields and futex wake-ups, which the stealing
  // pass tries after every queue; task waits are resumed before anything else.
  bool resume_waiter(bool yielded) const { return s->resume_posted_waiter(yielded); }
  // Whether a waiter was posted to the device thread's inbox and waits to be resumed; sequentially
  // consistent, for the handshake with the post's wake step (task_queue_list::wake_worker).
  bool resume_posted() const;
};

class device_thread {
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

  // The thread-local values; touched only by the device thread's own OS thread.
  storage_map::storage_vector*& thread_storage() { return m_thread_storage; }

  // The waiters whose resume tasks are ready; posted by any thread, taken by this device thread's
  // loops.
  resume_inbox& inbox() { return m_inbox; }
  // Any thread: `waiting`'s resume task is ready; the loop that serves this device thread runs it.
  void post_resume(scheduler* waiting, bool yielded);

 private:
  // The body of a pause task.
  void hold_while_paused();
  // After a post: the loop serving this device thread may sleep in its stealing pass.
  void wake_for_resume();

  // Released by the worker once it has passed the barrier.
  std::shared_ptr<simple_barrier> m_barrier;
  const std::uint16_t m_id;
  storage_map::storage_vector* m_thread_storage = nullptr;
  // Stands for the worker's own OS thread and its own stack; every loop of the device thread runs
  // on a pooled stack of that thread, started from here or from a waiter.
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
  resume_inbox m_inbox;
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
extern krel::internal::device_pool* task_threadpool;
extern krel::internal::device_pool* task_big_threadpool;

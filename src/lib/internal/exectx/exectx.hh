#pragma once

// Execution contexts: a body that runs on some thread and can be resumed by another. A task that
// waits on a worker does not idle the worker's core: it starts a replacement scheduler loop on a
// thread of the execution-context pool and blocks its own thread on a context of its stack until a
// resume task names that context; the waiting task's call stack stays intact meanwhile.
//
//   exectx waiting;                          // a stack context
//   waiting.switch_to(replacement, arg);     // starts `replacement`, blocks until resumed
//   ...                                      // elsewhere, at the end of a loop:
//   waiting.resume(krel_stopped);            // wakes the waiter; then unwinds the calling thread
//                                            // with shift_exception unless the runtime stopped
//
// Contexts are operating-system threads blocked on a condition, not switched stacks.

#include "lib/internal/synchronization/semaphore.hh"


#include <condition_variable>
#include <memory>
#include <mutex>

namespace krel::internal {

class exectx {
 public:
  using body_function = void (*)(long);

  // `own_thread`: the context stands for a device thread's own thread, and a context started from
  // it runs on that same thread.
  explicit exectx(bool own_thread = false, body_function body = nullptr) : m_own_thread(own_thread), m_body(body) {}
  exectx(const exectx&) = delete;
  exectx& operator=(const exectx&) = delete;
  // Waits until the body, when it was ever started, has returned or unwound.
  virtual ~exectx();

  // Runs the body with `arg`: on the calling thread when `here`, otherwise on an execution-context
  // pool thread, returning at once. A shift_exception that ends the body is its normal way out;
  // any other exception leaving it is a fatal stop.
  void execute(long arg, bool here);

  // Starts `to` with `arg` (on the calling thread when this context stands for it), then blocks
  // until this context is resumed.
  void switch_to(exectx& to, long arg);

  // Wakes the thread blocked in this context's switch_to, or lets it pass at once when it has not
  // blocked yet. Unless `stopped`, then throws shift_exception to unwind the calling thread back to
  // its context entry. The context may be gone as soon as the waiter wakes: nothing here touches it
  // after the wake-up.
  void resume(bool stopped);

  // Ends the execution-context pool: waits until every pool thread is idle, then ends them.
  // False when some thread stayed busy beyond the patience and was left running.
  static bool global_shutdown();

 protected:
  void set_body(body_function body) { m_body = body; }
  // Returns once the body, when it was ever started, has returned or unwound.
  void wait_until_finished();

 private:
  const bool m_own_thread;
  body_function m_body;
  bool m_resumed = false;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_condition;
  // Made by execute on the starting thread, signaled by the thread that ran the body, waited for
  // by the destructor; each user holds its own owner.
  std::shared_ptr<semaphore> m_finished;
};

// Creates the process-wide execution-context pool; start-up calls it.
void init_exectx_locked_threadpool();

}  // namespace krel::internal

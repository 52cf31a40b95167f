#pragma once

// Execution contexts: places where a flow of control stops and later goes on. All contexts of a
// device thread live on that thread's own OS thread: its thread context (the thread's own stack),
// its scheduler loops, each on a stack of the stack pool, and its waiters, parked in the middle of
// a task. A switch is a jump in user space (Boost.Context's fcontext): a task that waits keeps its
// call stack, its OS thread, its thread_local values and errno, while its worker's core runs other
// tasks on a replacement loop.
//
//   exectx waiting;                          // a waiter's context, on its stack
//   waiting.switch_to(replacement, arg);     // starts `replacement` on a pooled stack; returns once
//                                            // a body has named `waiting` and ended
//   ...                                      // the last step of a loop:
//   waiting.resume();                        // go on with `waiting` once this body has returned
//
// Where this departs from contexts as operating-system threads (each blocked on a mutex and a
// condition until a resumed flag is set, bodies run by a pool of execution-context threads and
// left by throwing shift_exception, a finished semaphore waited for before a context is freed),
// and why: a hand-over between threads cost a thread per waiter, futex calls and kernel context
// switches, and moved the waiter's continuation to another device thread; recursive programs that
// wait in every call ran out of threads. Here no context blocks its thread, so there is neither
// mutex, condition nor resumed flag; a resume cannot come before the switch_to it answers, since
// both happen on the waiter's own OS thread and the waiter parks before any loop that could resume
// it runs there; a body has finished when the jump back from it lands, so nothing waits for it;
// and a loop simply returns after naming the context to go on with, which unwinds its frames as
// the exception did, at a fraction of the cost. A body always starts on a pooled stack of the
// calling thread, so starting it (execute) is part of switch_to. The pool of execution-context
// threads has become a pool of stacks (stack_pool.hh), mapped on first use: start-up has nothing
// to make, shut-down unmaps them.

#include "lib/internal/exectx/sanitizers.hh"


#include <cstddef>

namespace krel::internal {

class task;
struct context_stack;

class exectx {
 public:
  using body_function = void (*)(long);

  // `own_thread`: the context stands for its OS thread's own stack. Its first switch_to makes the
  // thread ready to run contexts, and its return ends that: a device thread's life.
  explicit exectx(bool own_thread = false, body_function body = nullptr) : m_own_thread(own_thread), m_body(body) {}
  exectx(const exectx&) = delete;
  exectx& operator=(const exectx&) = delete;
  virtual ~exectx() = default;

  // Starts `to`'s body with `arg` on a pooled stack of the calling thread and parks this context
  // until a body that has ended names it. Running out of stacks is a fatal stop; an exception that
  // leaves a body is one too.
  void switch_to(exectx& to, long arg);

  // The last step of a body: once the body has returned, its thread goes on with this context, and
  // the body's stack goes back to the pool.
  void resume();

  // Unmaps the pooled stacks; every device thread has ended. True: nothing is left waiting.
  static bool global_shutdown();

 protected:
  void set_body(body_function body) { m_body = body; }

 private:
  struct switching;
  friend struct switching;

  const bool m_own_thread;
  body_function m_body;
  // The rest is touched only on the context's own OS thread.
  // Where the context goes on: saved when it parks, jumped to when it is resumed.
  void* m_parked = nullptr;
  // The stack that the body runs on, from its start until it has ended.
  context_stack* m_stack = nullptr;
  // The thread's state that belongs to the flow of control, kept while the context is parked: the
  // task it runs, errno, and the exceptions it is handling (the C++ runtime's per-thread list and
  // count).
  task* m_current_task = nullptr;
  int m_errno = 0;
  void* m_caught_exceptions = nullptr;
  unsigned int m_uncaught_exceptions = 0;
#if defined(KREL_ADDRESS_SANITIZER)
  // The stack that the context was parked on, and its fake frames.
  const void* m_stack_bottom = nullptr;
  std::size_t m_stack_size = 0;
  void* m_fake_stack = nullptr;
#endif
#if defined(KREL_THREAD_SANITIZER)
  void* m_fiber = nullptr;
#endif
};

// Around a task that a waiting context runs inline, in the middle of its own flow of control: the
// task starts as on a loop of its own, with no exception in hand, and the waiter's errno and the
// exceptions it is handling are back once the task has returned.
class inline_run_scope {
 public:
  inline_run_scope();
  ~inline_run_scope();
  inline_run_scope(const inline_run_scope&) = delete;
  inline_run_scope& operator=(const inline_run_scope&) = delete;

 private:
  int m_errno;
  void* m_caught_exceptions;
  unsigned int m_uncaught_exceptions;
};

}  // namespace krel::internal

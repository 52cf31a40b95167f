#pragma once

// Waits inside the runtime, as exit sees them. A pool thread that blocks until something that the
// runtime runs wakes it (a task waiting for another, a futex waiter, the end of a scheduler loop)
// marks the wait; a pool thread that runs its job outside such a wait may be running user code.
// Exit waits for the latter as long as they take; once none is left, nothing that still runs can
// end the marked waits (the scheduler loops have stopped and queued work no longer runs), and exit
// gives up on them after a patience.
//
//   {
//     const runtime_wait blocked;   // counts only on a thread that runs a pool job
//     condition.wait(hold, [&] { return resumed; });
//   }

#include <cstddef>

namespace krel::internal {

class runtime_wait {
 public:
  runtime_wait();
  ~runtime_wait();
  runtime_wait(const runtime_wait&) = delete;
  runtime_wait& operator=(const runtime_wait&) = delete;

 private:
  const bool m_counted;
};

namespace pool_detail {

// The pool threads of the process that run a job and are not in a runtime wait.
std::size_t threads_running_jobs();

// A pool thread's job begins and ends.
void begin_job();
void end_job();

}  // namespace pool_detail

}  // namespace krel::internal

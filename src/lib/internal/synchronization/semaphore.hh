#pragma once

// A two-state semaphore on which threads without a scheduler block: a signal is kept until one
// wait consumes it. A wait is a runtime wait (runtime_wait.hh): what signals it is run by the
// runtime.
//
//   auto done = std::make_shared<semaphore>();
//   run_elsewhere([done] { done->signal(); });
//   done->wait();

#include "lib/internal/threadpool/runtime_wait.hh"

#include <condition_variable>
#include <mutex>

namespace krel::internal {

class semaphore {
 public:
  void signal() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_signaled = true;
    m_condition.notify_one();
  }

  void wait() {
    const runtime_wait blocked;
    std::unique_lock<std::mutex> hold(m_mutex);
    m_condition.wait(hold, [this] { return m_signaled; });
    m_signaled = false;
  }

 private:
  bool m_signaled = false;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_condition;
};

}  // namespace krel::internal

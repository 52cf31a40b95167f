#pragma once

// Blocking code for a blocking task that runs until it is asked to stop:
//
//   krel_test::until_canceled code;
//   // in the task's body: krel::internal::current_task()->execute_blocking_code(&code);
//   // a cancel of the running task calls code.cancel(), and the body gets canceled_exception

#include <krel/internal/task/task.hh>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace krel_test {

class until_canceled : public krel::internal::task_internal::blocking_code_container_base {
 public:
  void run() override {
    running = true;
    std::unique_lock<std::mutex> hold(m_mutex);
    m_condition.wait(hold, [this] { return m_stop; });
  }
  void cancel() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stop = true;
    m_condition.notify_all();
  }
  std::atomic<bool> running{false};

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_stop = false;
};

}  // namespace krel_test

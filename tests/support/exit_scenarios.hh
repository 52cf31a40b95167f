#pragma once

// Ways for a probe process to end while runtime threads are busy, shared by the probes.

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

namespace krel_test {

template <typename Body>
krel::internal::task* launch(krel::internal::legacy::task_attrs attributes, Body body) {
  krel::internal::task* t = krel::internal::make_cputask(attributes, std::move(body));
  t->launch_legacy(nullptr, nullptr, true);
  return t;
}

// A task on a worker ends the process with the status; the calling thread waits for it until then.
inline void exit_from_a_task(int status) {
  launch(krel::internal::task_attr::cpu_default, [status] { std::exit(status); })->wait();
}

// Returns once a worker task and a blocking task wait for a task that never becomes ready: its
// predecessor is never launched, so the waits never end.
inline void leave_tasks_waiting_for_ever() {
  namespace task_attr = krel::internal::task_attr;
  krel::internal::task* never = krel::internal::make_cputask(task_attr::cpu_default, [] {});
  krel::internal::task* blocked = krel::internal::make_cputask(task_attr::cpu_default, [] {});
  krel::internal::task::add_task_dependence(never, blocked);
  blocked->launch_legacy(nullptr, nullptr, true);
  static std::atomic<int> waiting{0};
  for (const krel::internal::legacy::task_attrs attributes :
       {task_attr::cpu_default, task_attr::cpu_default | task_attr::blocking}) {
    launch(attributes, [blocked] {
      ++waiting;
      blocked->wait();
    });
  }
  while (waiting.load() < 2) std::this_thread::yield();
}

}  // namespace krel_test

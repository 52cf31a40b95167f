#pragma once

// Tasks: units of work with dependences, run by the runtime's workers.
//
//   #include <krel/krel.hh>
//
//   int left = 0, right = 0;
//   krel::task_ptr<> a = krel::create_task([&] { left = 1; });
//   krel::task_ptr<> b = krel::create_task([&] { right = left + 1; });
//   a->then(b);          // b runs after a
//   b->launch();         // waits for a
//   a->launch();
//   b->wait_for();       // right == 2; an exception of a or b would be rethrown here
//
//   krel::launch([] { background(); });   // no handle: nobody waits for it
//
// Inside a task body, krel::abort_task() ends the task as canceled.

#include <krel/internal/util/cxx17.hh>

#include <krel/exception.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/handles.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krel_shared_ptr.hh>

#include <mutex>
#include <type_traits>
#include <utility>

namespace krel {

// A counted handle of a task: it holds one reference, and the task lives while any handle does.
template <>
class task_ptr<void> {
 public:
  task_ptr() noexcept = default;
  task_ptr(std::nullptr_t) noexcept {}

  task<>* get() const noexcept { return m_task ? m_task->self() : nullptr; }
  task<>* operator->() const noexcept { return get(); }
  task<>& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(m_task); }
  void reset() { m_task.reset(); }

  // Takes over a reference that the caller holds.
  static task_ptr adopt(internal::task* t) noexcept {
    task_ptr handle;
    handle.m_task = internal::krel_shared_ptr<internal::task>::adopt(t);
    return handle;
  }

 private:
  internal::krel_shared_ptr<internal::task> m_task;
};

namespace internal {

// What create_task and launch take as a task body, checked where the body enters so that a wrong
// one is reported at the caller's line: the task keeps its own copy of the body (copied or moved
// from the argument) and calls it once as body(). Nothing receives what the body returns, so it
// returns void.
template <typename F>
constexpr void check_task_body() {
  using body = std::decay_t<F>;
  static_assert(std::is_constructible_v<body, F>, "krel: a task body must be copyable or movable into the task");
  static_assert(std::is_invocable_v<body&>, "krel: a task body must be callable without arguments, as body()");
  if constexpr (std::is_invocable_v<body&>) {
    static_assert(std::is_void_v<std::invoke_result_t<body&>>,
                  "krel: a task body must return void: nothing receives what it returns");
  }
}

}  // namespace internal

// A task that runs the body once it is launched and its predecessors have finished.
template <typename F>
task_ptr<> create_task(F&& body) {
  internal::check_task_body<F>();
  return task_ptr<>::adopt(internal::make_cputask(internal::task_attr::cpu_default, std::forward<F>(body)));
}

namespace internal {
// Launches the body as a task that nobody holds: the creator's reference becomes the launch's. A
// launch that throws before it took the reference leaves the task to the creator, who disposes of it.
template <typename F>
void launch_unheld(group* into, F&& body) {
  krel_shared_ptr<task> creator = krel_shared_ptr<task>::adopt(make_cputask(task_attr::cpu_default, std::forward<F>(body)));
  creator->launch_legacy(into, nullptr, false);
  creator.release();
}
}  // namespace internal

// Runs the body as a task that nobody waits for.
template <typename F>
void launch(F&& body) {
  internal::check_task_body<F>();
  internal::launch_unheld(nullptr, std::forward<F>(body));
}

// Inside a task body: ends the task as canceled, without a stored exception.
[[noreturn]] KREL_API void abort_task();

inline void task<>::launch() { m_impl->launch_legacy(nullptr, nullptr, true); }

inline void task<>::then(const task_ptr<>& successor) {
  if (!successor) {
    throw internal::api_assert_exception("null task_ptr<>", "include/krel/task", 71, "then");
  }
  internal::task::add_control_dependency(m_impl, successor->get_impl());
}

inline void task<>::wait_for() { m_impl->wait(); }

inline bool task<>::cancel() {
  const std::lock_guard<internal::task_state> hold(m_impl->state());
  return m_impl->cancel_unlocked();
}

inline bool task<>::canceled() { return m_impl->is_cancel_required(false); }

inline bool task<>::is_bound() const { return !(m_impl->state().load() & internal::task_state::unbound); }

}  // namespace krel

#pragma once

// Groups: tasks gathered so that they can be waited for and canceled as a whole.
//
//   #include <krel/krel.hh>
//
//   krel::group_ptr work = krel::create_group("work");
//   for (int i = 0; i < 8; ++i) krel::create_task([i] { step(i); })->launch(work);
//   work->wait_for();     // all eight have finished; their exceptions are rethrown here
//   work->cancel();       // tasks of the group that have not started will not run
//
//   krel::group_ptr both = krel::intersect(work, other);   // tasks that belong to both
//   t->launch(work); t->launch(other) would count t in `both`

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/task/group.hh>
#include <krel/internal/task/handles.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/task.hh>

#include <string>

namespace krel {

// A counted handle of a group: it holds one reference.
class group_ptr {
 public:
  group_ptr() noexcept = default;
  group_ptr(std::nullptr_t) noexcept {}
  explicit group_ptr(internal::group* g) : m_group(g) {}
  explicit group_ptr(internal::krel_shared_ptr<internal::group> held) noexcept : m_group(std::move(held)) {}

  group* get() const noexcept { return m_group ? m_group->self() : nullptr; }
  group* operator->() const noexcept { return get(); }
  group& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(m_group); }
  void reset() { m_group.reset(); }

 private:
  internal::krel_shared_ptr<internal::group> m_group;
};

// A new group, named or not.
KREL_API group_ptr create_group();
KREL_API group_ptr create_group(const char* name);
KREL_API group_ptr create_group(const std::string& name);

// The group of the tasks that belong to both a and b (a meet); null when either is null. Meets are
// shared: intersecting the same groups again, in any order, gives the same meet while it lives.
KREL_API group_ptr intersect(const group_ptr& a, const group_ptr& b);

// The calling task finishes only after the group has become empty.
KREL_API void finish_after(group* g);
KREL_API void finish_after(const group_ptr& g);

// Runs the body as a task of the group that nobody waits for but the group.
template <typename F>
void launch(const group_ptr& into, F&& body) {
  internal::check_task_body<F>();
  internal::launch_unheld(into ? into->get_impl() : nullptr, std::forward<F>(body));
}

inline void group::add(const task_ptr<>& t) { add(t.get()); }

inline void task<>::launch(const group_ptr& into) {
  m_impl->launch_legacy(into ? into->get_impl() : nullptr, nullptr, true);
}

}  // namespace krel

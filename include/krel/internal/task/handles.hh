#pragma once

// The public one-pointer views of a task and a group. Every internal task and group holds its own
// view, pointing back at itself, so the address of that field is the object's public pointer
// (krel::task<>*, krel::group*); the public operations reach the object through the view.

#include <krel/internal/util/export.hh>

#include <string>

namespace krel {

namespace internal {
class group;
class task;
}  // namespace internal

template <typename = void>
class task;
template <typename = void>
class task_ptr;
class group_ptr;

// Operations on a task; see <krel/task.hh>.
template <>
class task<void> {
 public:
  explicit task(internal::task* self) noexcept : m_impl(self) {}
  task(const task&) = delete;
  task& operator=(const task&) = delete;

  // Launches the task; it runs once its predecessors have finished. A second launch does nothing.
  void launch();
  // Launches the task into the group: it counts in the group until it finishes.
  void launch(const group_ptr& into);
  // `successor` runs only after this task has finished; it must not have been launched yet.
  void then(const task_ptr<>& successor);
  // Blocks until the task has finished; rethrows its exceptions, or canceled_exception when it was
  // canceled without one.
  void wait_for();
  // Asks the task to cancel; true when this call made the request.
  bool cancel();
  // Whether the task counts as canceled; a running or completed task does not.
  bool canceled();
  bool is_bound() const;

  internal::task* get_impl() const noexcept { return m_impl; }

 private:
  internal::task* const m_impl;
};

// Operations on a group; see <krel/group.hh>. Defined in the library.
class KREL_API group {
 public:
  explicit group(internal::group* self) noexcept : m_impl(self) {}
  group(const group&) = delete;
  group& operator=(const group&) = delete;

  // The task joins this group: it counts in it until it finishes. A null task pointer, or a
  // handle that holds no task, is refused (krel::internal::api_assert_exception).
  void add(task<>* t);
  void add(const task_ptr<>& t);  // defined in <krel/group.hh>
  void cancel();
  bool canceled() const;
  // Blocks until the group has no tasks, then rethrows the exceptions its tasks left.
  void wait_for();
  std::string to_string() const;
  std::string get_name() const;
  // The calling task finishes only after this group has become empty.
  void finish_after();
  // The group of the tasks that belong to this group and the other; null for a null other.
  group_ptr intersect(group* other);
  group_ptr intersect(const group_ptr& other);

  internal::group* get_impl() const noexcept { return m_impl; }

 private:
  internal::group* const m_impl;
};

}  // namespace krel

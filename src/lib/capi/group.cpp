// The C interface's group functions and batch launches.
//
// Each launching function makes its tasks from a lambda of its own, the first lambda written in it:
// the lambda's type names the task's body in describe texts ("Z17krel_group_launchEUlvE_" with g++).

#include <krel/c/group.h>
#include <krel/group.hh>
#include <krel/krel.h>

#include "lib/capi/handles.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <new>
#include <string>
#include <utility>

namespace krel::internal::capi {
namespace {

// The task of a C callback launched into a group: nobody holds a handle to it, so it starts
// launched with one reference and is destroyed when it finishes.
constexpr legacy::task_attrs grouped_task_attributes = task_attr::anonymous | task_attr::cpu_default;

// Counts one task in the group, then makes it and hands it to the runtime. A task that cannot be
// made is taken out of the count again: a count without a task would keep the group from ever
// becoming empty, and its waiters from returning.
template <typename Body>
void launch_counted(group* into, Body&& body, bool notify) {
  into->inc_task_counter();
  task* made;
  try {
    made = make_cputask(grouped_task_attributes, std::forward<Body>(body), into);
  } catch (...) {
    into->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
    throw;
  }
  send_to_runtime(made, nullptr, notify, nullptr);
}

// Launches tasks into a group without waking the workers for each, and wakes them once for all
// the tasks sent when it goes, also when a launch failed half way.
class batch_launch {
 public:
  explicit batch_launch(krel_group_handle into) : m_group(into->group->get_impl()) {}
  ~batch_launch() {
    if (m_sent != 0) notify_all(m_sent);
  }
  batch_launch(const batch_launch&) = delete;
  batch_launch& operator=(const batch_launch&) = delete;

  template <typename Body>
  void send(Body&& body) {
    launch_counted(m_group, std::forward<Body>(body), false);
    ++m_sent;
  }

 private:
  group* const m_group;
  std::size_t m_sent = 0;
};

template <typename Make>
krel_group_handle new_group_cell(Make make) {
  krel_group_cell* cell = new (std::nothrow) krel_group_cell;
  if (cell == nullptr) return nullptr;
  try {
    cell->group = make();
  } catch (...) {
    delete cell;
    throw;
  }
  return cell;
}

}  // namespace
}  // namespace krel::internal::capi

using krel::internal::capi::batch_launch;

krel_group_handle krel_create_group(const char* name) {
  return krel::internal::capi::new_group_cell(
      [name] { return name != nullptr ? krel::create_group(name) : krel::create_group(); });
}

void krel_group_release(krel_group_handle group) {
  krel::internal::capi::release_cell(group, &krel_group_cell::group);
}

krel_group_handle krel_group_intersect(krel_group_handle a, krel_group_handle b) {
  return krel::internal::capi::new_group_cell([a, b] { return a->group->intersect(b->group); });
}

void krel_group_add(krel_group_handle group, krel_task_handle task) {
  if (!task->task) {
    throw krel::internal::api_assert_exception("null task pointer.", "include/krel/internal/task/group.cc", 93,
                                               "add");
  }
  task->task->get_impl()->join_group(group->group->get_impl(), true);
}

void krel_group_launch_task(krel_group_handle group, krel_task_handle task) {
  task->task->get_impl()->launch_legacy(group->group->get_impl(), nullptr, true);
}

void krel_group_wait_for(krel_group_handle group) { group->group->wait_for(); }

void krel_group_cancel(krel_group_handle group) { group->group->cancel(); }

bool krel_group_canceled(krel_group_handle group) { return group->group->canceled(); }

void krel_group_finish_after(krel_group_handle group) { group->group->finish_after(); }

int krel_group_get_name(krel_group_handle group, char* buffer, int size) {
  const std::string name = group->group->get_name();
  return krel_string_copy(buffer, name.c_str(), size);
}

void krel_group_launch(krel_group_handle group, void (*callback)(void*), void* argument) {
  krel::internal::capi::launch_counted(group->group->get_impl(), [callback, argument] { callback(argument); }, true);
}

void krel_launch_many(krel_group_handle group, unsigned count, void (**callbacks)(void*), void** arguments) {
  if (count == 0) return;
  batch_launch batch(group);
  for (unsigned i = 0; i < count; ++i) {
    void (**callback)(void*) = &callbacks[i];
    void** argument = &arguments[i];
    batch.send([callback, argument] { (*callback)(*argument); });
  }
}

void krel_launch_many_indexed(krel_group_handle group, unsigned count, void (**callbacks)(void*, size_t),
                              void* argument) {
  if (count == 0) return;
  batch_launch batch(group);
  for (unsigned i = 0; i < count; ++i) {
    void (**callback)(void*, size_t) = &callbacks[i];
    const size_t index = i;
    batch.send([callback, argument, index] { (*callback)(argument, index); });
  }
}

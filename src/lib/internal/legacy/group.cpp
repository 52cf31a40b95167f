/*
 * Forwards calls on shared group pointers to the group itself or to a task. Functions that wait
 * on, cancel, query or join a group first reject a null pointer with an exception, while intersect
 * hands its raw pointers on unchecked. Waiting blocks in the group's wait, optionally after a
 * bounded poll outside a task; finish_after instead goes through the current task.
 */
#include <krel/internal/legacy/group.hh>

#include <krel/internal/task/task.hh>

namespace krel::internal::legacy {

namespace {

constexpr const char* site_file = "src/lib/internal/legacy/group";

// The caller passes its own line and name, so the exception points at the called function and not
// at this helper.
void check_group(const group_shared_ptr& g, int line, const char* function) {
  if (!g) throw api_assert_exception("null group_shared_ptr", site_file, line, function);
}

}  // namespace

group_shared_ptr create_group() { return group_shared_ptr(group_factory::create_leaf()); }
group_shared_ptr create_group(const char* name) { return group_shared_ptr(group_factory::create_named_leaf(name)); }
group_shared_ptr create_group(const std::string& name) { return create_group(name.c_str()); }

group_shared_ptr intersect(const group_shared_ptr& a, const group_shared_ptr& b) {
  return group_misc::lattice::intersect(a.get(), b.get());
}

group_shared_ptr operator&(const group_shared_ptr& a, const group_shared_ptr& b) { return intersect(a, b); }

void join_group(const group_shared_ptr& g, const krel_shared_ptr<task>& t) {
  check_group(g, 67, "join_group");
  if (!t) throw api_assert_exception("null task_ptr", site_file, 68, "join_group");
  t->join_group(g.get(), true);
}

void wait_for(const group_shared_ptr& g) {
  check_group(g, 77, "wait_for");
  g->wait();
}

void spin_wait_for(const group_shared_ptr& g) {
  check_group(g, 85, "spin_wait_for");
  // A task must not spin: it waits at once.
  if (current_task() == nullptr) {
    constexpr int polls = 200001;
    for (int i = 0; i < polls; ++i) {
      if (g->task_count() == 0) {
        // This return bypasses wait(), so exceptions collected from the group's tasks must be
        // rethrown here or the caller would miss them.
        g->rethrow_collected_exceptions();
        return;
      }
    }
  }
  g->wait();
}

void finish_after(const group_shared_ptr& g) {
  check_group(g, 106, "finish_after");
  task* current = current_task();
  // The null check must precede the attribute test, which reads through the pointer.
  if (current == nullptr) throw api_exception("finish_after must be called from within a task", site_file, 110, "finish_after");
  if (current->has_attribute(task_attr::pfor))
    throw api_exception("finish_after cannot be called from within a pfor_each", site_file, 112, "finish_after");
  current->finish_after(g.get());
}

void cancel(const group_shared_ptr& g) {
  check_group(g, 120, "cancel");
  g->cancel();
}

bool canceled(const group_shared_ptr& g) {
  check_group(g, 128, "canceled");
  return g->is_canceled();
}

}  // namespace krel::internal::legacy

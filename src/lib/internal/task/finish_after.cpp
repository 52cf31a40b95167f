// A running task may finish only after another task has finished or a group has become empty: its
// body returns, and a small non-cancelable stub, the finish-after task, finishes it once everything
// it waits for is done.

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/krel_shared_ptr.hh>

namespace krel::internal {

namespace {
void drop_group_references(task_internal::finish_after_state& state) {
  for (group* g : state.groups) g->unref();
  state.groups.clear();
}
}  // namespace

// Runs as the finish-after task. The groups that t waited for are empty now; what their tasks threw
// is t's outcome too, as a wait for those groups would have rethrown it, so t ends canceled with
// those exceptions rather than reporting success.
void task::finish_after_body(task* t) {
  task* self = current_task();
  const std::uint64_t word = self->state().load();
  bool canceled = (word & task_state::cancel_requested) != 0;
  t->set_owner(self->owner());
  if (self->m_exceptions) t->propagate_exceptions(self->m_exceptions);
  // The list is t's, but t's body has returned and only this task touches it until t finishes.
  if (t->m_finish_after) {
    for (group* g : t->m_finish_after->groups) {
      if (const std::unique_ptr<exception_state> collected = g->copy_collected_exceptions()) {
        t->propagate_exceptions(collected);
        canceled = true;
      }
    }
    drop_group_references(*t->m_finish_after);
  }
  t->finish(canceled, nullptr, true, false);
}

void task::finish_after(task* other) {
  if (m_finish_after && m_finish_after->finish_after_task != nullptr) {
    if (other != nullptr) add_task_dependence(other, m_finish_after->finish_after_task);
    return;
  }
  task* self = this;
  const legacy::task_attrs attributes =
      other != nullptr ? task_attr::runtime_stub : legacy::add_attr(task_attr::runtime_stub, task_attr_yield{});
  task* finisher = make_cputask(attributes, [self] { finish_after_body(self); });
  try {
    if (other != nullptr) add_control_dependency(other, finisher);
    set_finish_after_task(this, m_finish_after, finisher);
  } catch (...) {
    finisher->unref();
    throw;
  }
  finisher->unref();
}

void task::finish_after(group* g) {
  if (!m_finish_after || m_finish_after->finish_after_task == nullptr) {
    task* self = this;
    task* holder = make_cputask(task_attr::runtime_stub, [] {});
    task* finisher = make_cputask(task_attr::runtime_stub, [self] { finish_after_body(self); });
    add_control_dependency(holder, finisher);
    holder->launch_legacy(nullptr, nullptr, true);
    set_finish_after_task(this, m_finish_after, finisher);
    finisher->unref();
    holder->unref();
  }
  g->ref();
  m_finish_after->groups.push_back(g);
}

void task::set_finish_after_task(task* t, std::unique_ptr<task_internal::finish_after_state>& field, task* f) {
  static_cast<void>(t);
  std::unique_ptr<task_internal::finish_after_state> old = std::exchange(field, std::make_unique<task_internal::finish_after_state>());
  if (old) {
    drop_group_references(*old);
    if (old->finish_after_task != nullptr) old->finish_after_task->unref();
  }
  field->finish_after_task = f;
  f->ref();
}

void task::launch_finish_after_task(std::unique_ptr<task_internal::finish_after_state>& state, bool failed,
                                    scheduler* s) {
  task* finisher = state->finish_after_task;
  if (failed) {
    drop_group_references(*state);
    return;
  }
  for (group* g : state->groups) {
    if (g->ensure_trigger_task_unless_empty(finisher)) continue;
    if (g->is_canceled()) {
      finisher->m_state.lock();
      finisher->cancel_unlocked();
      finisher->m_state.unlock();
    }
  }
  // The groups stay referenced until the finish-after task has read what they collected.
  finisher->launch_legacy(nullptr, s, true);
}

}  // namespace krel::internal

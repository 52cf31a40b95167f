// A running task may finish only after another task has finished or a group has become empty: its
// body returns, and a small non-cancelable stub, the finish-after task, finishes it once everything
// it waits for is done.

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/internal/util/throw.hh>

namespace krel::internal {

namespace {
void drop_group_references(task_internal::finish_after_state& state) {
  for (group* g : state.groups) g->unref();
  state.groups.clear();
}

// t inherits the exceptions; without memory for the copy it still ends canceled, without them.
void inherit(task* t, const std::unique_ptr<exception_state>& exceptions) {
  try {
    t->propagate_exceptions(exceptions);
  } catch (const std::bad_alloc&) {
    KREL_INFO("Out of memory: task %p ends canceled without the exceptions it inherits", static_cast<void*>(t));
  }
}

bool belongs_to(task* t, group* g) {
  group* own = t->get_group();
  return own != nullptr && (own == g || own->lies_below(g));
}
}  // namespace

// Runs as the finish-after task. The groups that t waited for are empty now; what their tasks threw
// is t's outcome too, as a wait for those groups would have rethrown it, so t ends canceled with
// those exceptions rather than reporting success. Whatever happens, t is finished here.
void task::finish_after_body(task* t) {
  task* self = current_task();
  const std::uint64_t word = self->state().load();
  bool canceled = (word & task_state::cancel_requested) != 0;
  t->set_owner(self->owner());
  if (self->m_exceptions) inherit(t, self->m_exceptions);
  // The list is t's, but t's body has returned and only this task touches it until t finishes.
  if (t->m_finish_after) {
    for (group* g : t->m_finish_after->groups) {
      std::unique_ptr<exception_state> collected;
      try {
        collected = g->copy_collected_exceptions();
      } catch (const std::bad_alloc&) {
        KREL_INFO("Out of memory: task %p ends canceled without the exceptions of group %p", static_cast<void*>(t),
                  static_cast<void*>(g->self()));
        canceled = true;
      }
      if (collected) {
        inherit(t, collected);
        canceled = true;
      }
    }
    drop_group_references(*t->m_finish_after);
  }
  t->finish(canceled, nullptr, true, false);
}

// The finish-after task waits for `other` to finish, whatever its state: a cancel request of an
// unstarted task does not end the wait early.
void task::finish_after(task* other) {
  if (other == this) KREL_THROW(api_exception, "Task %p cannot finish after itself", static_cast<void*>(this));
  if (other != nullptr && runs_after(other, this)) {
    KREL_THROW(api_exception, "Task %p cannot finish after task %p, which runs only after it has finished",
               static_cast<void*>(this), static_cast<void*>(other));
  }
  if (m_finish_after && m_finish_after->finish_after_task != nullptr) {
    if (other != nullptr) add_waiter_dependence(other, m_finish_after->finish_after_task);
    return;
  }
  task* self = this;
  const legacy::task_attrs attributes =
      other != nullptr ? task_attr::runtime_stub : legacy::add_attr(task_attr::runtime_stub, task_attr_yield{});
  const krel_shared_ptr<task> finisher =
      krel_shared_ptr<task>::adopt(make_cputask(attributes, [self] { finish_after_body(self); }));
  if (other != nullptr) add_waiter_dependence(other, finisher.get());
  set_finish_after_task(this, m_finish_after, finisher.get());
}

void task::finish_after(group* g) {
  if (belongs_to(this, g)) {
    KREL_THROW(api_exception, "Task %p cannot finish after group %p, to which it belongs", static_cast<void*>(this),
               static_cast<void*>(g->self()));
  }
  if (!m_finish_after || m_finish_after->finish_after_task == nullptr) {
    task* self = this;
    const krel_shared_ptr<task> holder = krel_shared_ptr<task>::adopt(make_cputask(task_attr::runtime_stub, [] {}));
    const krel_shared_ptr<task> finisher =
        krel_shared_ptr<task>::adopt(make_cputask(task_attr::runtime_stub, [self] { finish_after_body(self); }));
    add_waiter_dependence(holder.get(), finisher.get());
    holder->launch_legacy(nullptr, nullptr, true);
    set_finish_after_task(this, m_finish_after, finisher.get());
  }
  // Recorded before the reference is taken: a callback's exception then leaves nothing half done.
  m_finish_after->groups.push_back(g);
  g->ref();
}

void task::set_finish_after_task(task* t, std::unique_ptr<task_internal::finish_after_state>& field, task* f) {
  static_cast<void>(t);
  std::unique_ptr<task_internal::finish_after_state> old = std::exchange(field, std::make_unique<task_internal::finish_after_state>());
  if (old) {
    drop_group_references(*old);
    if (old->finish_after_task != nullptr) old->finish_after_task->unref_noexcept();
  }
  field->finish_after_task = f;
  f->ref_noexcept();
}

// The after-body step of the task's execution: nothing here may leave, or the task would never be
// finished.
void task::launch_finish_after_task(std::unique_ptr<task_internal::finish_after_state>& state, bool failed,
                                    scheduler* s) {
  task* finisher = state->finish_after_task;
  if (failed) {
    drop_group_references(*state);
    return;
  }
  for (group* g : state->groups) {
    if (krel_shared_ptr<task> trigger = g->ensure_trigger_task_unless_empty(finisher)) {
      trigger.release()->unref_noexcept();
      continue;
    }
    if (g->is_canceled()) finisher->cancel();
  }
  // The groups stay referenced until the finish-after task has read what they collected.
  finisher->launch_legacy(nullptr, s, true);
}

}  // namespace krel::internal

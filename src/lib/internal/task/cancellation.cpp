// Cancellation is cooperative: a request is recorded in the state word; a task that has not started
// is kept from running and finished as canceled by whoever reaches it next, and the request spreads
// at once to its transitive successors. A running task is not stopped, except that its blocking code
// is asked to cancel.

#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>

#include <mutex>
#include <vector>

namespace krel::internal {

bool task::cancel() {
  const std::lock_guard<task_state> hold(m_state);
  return cancel_unlocked();
}

bool task::cancel_unlocked() {
  const std::uint64_t before = m_state.fetch_or(task_state::cancel_requested);
  if ((before & task_state::cancel_requested) || task_state::is_finished(before)) return false;
  if (!is_cancelable()) return true;
  if (before & task_state::running) {
    if (has_attribute(task_attr::blocking)) cancel_blocking_code_unlocked();
    return true;
  }
  propagate_cancellation_unlocked();
  leave_group_canceled(true);
  return true;
}

// Every task the walk reaches has an unfinished predecessor (its path from this locked task), so it
// can neither run nor be destroyed while the walk looks at it. Each task's successors are read under
// that task's own lock bit: lock bits are taken from a task towards its successors, never back.
void task::propagate_cancellation_unlocked() {
  std::vector<task*> pending;
  m_successors.for_each([&pending](task* successor) { pending.push_back(successor); });
  while (!pending.empty()) {
    task* reached = pending.back();
    pending.pop_back();
    if (!reached->predecessor_canceled()) continue;
    const std::lock_guard<task_state> hold(reached->m_state);
    reached->m_successors.for_each([&pending](task* successor) { pending.push_back(successor); });
  }
}

void task::cancel_blocking_code_unlocked() {
  if (m_blocking_code != nullptr) m_blocking_code->cancel();
}

bool task::is_cancel_required(bool include_done) {
  if (!is_cancelable()) return false;
  const std::uint64_t word = m_state.lock();
  const std::lock_guard<task_state> hold(m_state, std::adopt_lock);
  if (!include_done && (word & (task_state::completed | task_state::running))) return false;
  if (word & (task_state::canceled | task_state::cancel_requested)) return true;
  group* g = get_group();
  return g != nullptr && g->is_canceled();
}

bool task::predecessor_canceled() {
  const std::uint64_t before = m_state.fetch_or(task_state::cancel_requested);
  if ((before & task_state::cancel_requested) || task_state::is_finished(before)) return false;
  if (!is_cancelable()) return true;
  const std::lock_guard<task_state> hold(m_state);
  leave_group_canceled(true);
  return true;
}

// The task leaves its group even when the group cannot take a copy of its outcome for want of
// memory: a count that stayed would keep the group from ever becoming empty.
void task::leave_group_canceled(bool canceled) {
  group* g = get_group();
  if (g == nullptr) return;
  if (canceled) {
    if (m_exceptions) {
      g->add_exceptions_or_drop(m_exceptions, this);
    } else {
      g->add_exception_or_drop(std::make_exception_ptr(canceled_exception()), this);
    }
  }
  m_group.store(nullptr, std::memory_order_release);
  g->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
}

}  // namespace krel::internal

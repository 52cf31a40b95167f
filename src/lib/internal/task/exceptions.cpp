// A task's outcome as exceptions: rethrown to a waiter, or copied into a successor.

#include <krel/internal/task/task.hh>

#include <mutex>

namespace krel::internal {

void task::propagate_exceptions_locked(const std::unique_ptr<exception_state>& from) {
  if (!m_exceptions) m_exceptions = std::make_unique<exception_state>();
  m_exceptions->propagate(from);
}

void task::propagate_exceptions(const std::unique_ptr<exception_state>& from) {
  const std::lock_guard<task_state> hold(m_state);
  propagate_exceptions_locked(from);
}

void task::add_exception_locked(const std::exception_ptr& error) {
  if (!m_exceptions) m_exceptions = std::make_unique<exception_state>();
  m_exceptions->add(error);
}

bool task::has_exceptions() {
  const std::lock_guard<task_state> hold(m_state);
  return m_exceptions != nullptr;
}

// Handing the outcome on (propagate) is done while the caller holds other's lock bit; rethrowing it
// reads other's list under that lock bit here, since a predecessor may still be adding to it.
bool task::check_and_handle_exceptions(task* other, bool assume_canceled, bool propagate) {
  if (!propagate) {
    if (other->has_exceptions()) other->throw_exceptions();
  } else if (other->m_exceptions) {
    propagate_exceptions(other->m_exceptions);
    return false;
  }
  if (!assume_canceled && !other->is_cancel_required(false)) return true;
  if (!propagate) throw canceled_exception();
  // Several predecessors may hand their outcome to one successor at once: its lock bit orders them.
  const std::exception_ptr canceled = std::make_exception_ptr(canceled_exception());
  const std::lock_guard<task_state> hold(m_state);
  add_exception_locked(canceled);
  return false;
}

// The lock bit is held while the exception is built, so the aggregate's copy of the list is taken
// whole; it is released as the exception leaves.
void task::throw_exceptions() {
  {
    const std::lock_guard<task_state> hold(m_state);
    if (m_exceptions) m_exceptions->rethrow();
  }
  KREL_UNREACHABLE_AT("include/krel/internal/task/task", 458, "throw_exceptions", "exception should have been thrown");
}

}  // namespace krel::internal

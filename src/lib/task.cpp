/*
 * Leaves the running task by throwing, and raises an API error when no task is current.
 */
#include <krel/task.hh>

#include <krel/internal/task/task.hh>

namespace krel {

void abort_task() {
  if (internal::current_task() != nullptr) throw abort_task_exception("aborted task");
  throw api_exception("Error: you must call abort_on_cancel from within a task.", "src/lib/task", 21, "abort_task");
}

}  // namespace krel

// Dependences between tasks: the successor keeps a count of unfinished predecessors, the
// predecessor keeps the successor in its list. The predecessor's lock bit is held from the check of
// its state to the list insertion, so it cannot finish in between: a successor is either in the
// list before the predecessor finishes, or the dependence is found unnecessary or refused.

#include <krel/internal/task/task.hh>

#include <krel/events.hh>
#include <krel/internal/task/set_arg_tracker.hh>
#include <krel/internal/util/strprintf.hh>
#include <krel/internal/util/throw.hh>

#include <mutex>

namespace krel::internal {

namespace {

// How many tasks the search for a path between two tasks may lock: enough for the cycles that
// a program builds by mistake, few enough that adding a dependence stays cheap.
constexpr int path_search_budget = 64;

// Whether `target` is reached through the successor list `from`, whose task's lock bit the caller
// holds, with those of the path from where the search began: a list, and the references its
// entries hold, stay while its task's lock bit is held. The lock bits are taken along successor
// edges, as everywhere else (a task's before its successors'), and only of tasks that have
// successors: the holders of a lattice or cache mutex that wait for a lock bit wait for one of a
// trigger, waiter or finish-after task, which have none.
bool reaches(const task_internal::successor_list& from, const task* target, int& budget) {
  bool found = false;
  from.for_each([&](task* successor) {
    if (found || budget == 0) return;
    if (successor == target) {
      found = true;
      return;
    }
    if (successor->successors().empty()) return;
    --budget;
    const std::lock_guard<task_state> hold(successor->state());
    found = reaches(successor->successors(), target, budget);
  });
  return found;
}

// A path from `earlier` to `later` means that `later` has an unfinished predecessor on it, so a
// task without predecessors, or a start without successors, rules one out at once.
bool may_run_after(task* later, task* earlier) {
  return task_state::predecessors(later->state().load()) != 0 && !earlier->successors().empty();
}

// The search itself; the caller holds no lock bit.
bool path_between(task* earlier, task* later) {
  int budget = path_search_budget;
  const std::lock_guard<task_state> hold(earlier->state());
  return reaches(earlier->successors(), later, budget);
}

}  // namespace

task_state::predecessor_refusal task_state::add_predecessor() {
  std::uint64_t word = m_word.load();
  for (;;) {
    if (!(word & unlaunched) || is_finished(word)) return predecessor_refusal::not_unlaunched;
    if (predecessors(word) == max_predecessors) return predecessor_refusal::too_many;
    if (m_word.compare_exchange_weak(word, word + dependence_one)) return predecessor_refusal::none;
  }
}

void task_state::refuse_predecessor(task* owner, predecessor_refusal why) {
  constexpr const char* site_file = "include/krel/internal/task/task_state";
  if (why == predecessor_refusal::too_many)
    throw fatal_exception("Task has reached the maximum number of predecessors", site_file, 380, "add_predecessor");
  throw fatal_exception(strprintf("Can't add predecessors to task %p State: %s", static_cast<void*>(owner),
                                  task_internal::state::get_task_description(owner).c_str()),
                        site_file, 368, "add_predecessor");
}

// The search reads the lists as they are: a path that another thread builds meanwhile is not seen.
bool task::runs_after(task* later, task* earlier) { return may_run_after(later, earlier) && path_between(earlier, later); }

bool task::prepare_dependence(task* pred, task* succ, bool& done, dependence_kind kind) {
  const std::uint64_t before = pred->m_state.lock();
  std::unique_lock<task_state> held(pred->m_state, std::adopt_lock);
  const bool started = (before & (task_state::canceled | task_state::completed | task_state::running)) != 0;
  // A predecessor that will never run cancels the successor. A non-cancelable one with a cancel
  // request does run, so the dependence is recorded like any other; so is a waiter's, which must
  // see the predecessor end.
  if (kind == dependence_kind::ordinary && !started && (before & task_state::cancel_requested) &&
      pred->is_cancelable()) {
    held.unlock();
    succ->cancel();
    return false;
  }
  if (!(before & task_state::canceled)) {
    if (!(before & task_state::completed)) {
      held.release();
      return true;
    }
    held.unlock();
    done = true;
    return false;
  }
  succ->check_and_handle_exceptions(pred, true, true);
  held.unlock();
  succ->cancel();
  return false;
}

bool task::prepare_to_add_task_dependence(task* pred, task* succ, bool& done) {
  return prepare_dependence(pred, succ, done, dependence_kind::ordinary);
}

void task::cleanup_after_adding_task_dependence(task* pred, task* succ) {
  log::fire_event_noexcept<krel::events::new_dependency>(pred, succ);
  pred->m_state.unlock();
}

bool task::add_dependence(task* pred, task* succ, dependence_kind kind) {
  bool done = false;
  if (!prepare_dependence(pred, succ, done, kind)) return false;
  std::unique_lock<task_state> held(pred->m_state, std::adopt_lock);
  if (const task_state::predecessor_refusal refusal = succ->m_state.add_predecessor();
      refusal != task_state::predecessor_refusal::none) {
    // The refusal describes the successor under its own lock bit, so the predecessor's goes first.
    held.unlock();
    task_state::refuse_predecessor(succ, refusal);
  }
  try {
    pred->m_successors.add_control_dependency(succ);
  } catch (...) {
    // The count was raised but the list could not take the entry: the dependence vanishes as if
    // the predecessor had finished, which also sends a successor launched in the meantime.
    held.unlock();
    succ->predecessor_finished(nullptr, nullptr);
    throw;
  }
  held.release();
  cleanup_after_adding_task_dependence(pred, succ);
  return true;
}

bool task::add_task_dependence(task* pred, task* succ) {
  if (pred == succ) KREL_THROW(api_exception, "Task %p cannot be its own predecessor", static_cast<void*>(pred));
  if (may_run_after(pred, succ) && path_between(succ, pred)) {
    KREL_THROW(api_exception, "Task %p already runs after task %p: the dependence would close a cycle",
               static_cast<void*>(pred), static_cast<void*>(succ));
  }
  return add_dependence(pred, succ, dependence_kind::ordinary);
}

bool task::add_waiter_dependence(task* awaited, task* waiter) {
  return add_dependence(awaited, waiter, dependence_kind::waiter);
}

}  // namespace krel::internal

namespace krel::internal {

unsigned set_arg_tracker::get_first_set_arg(unsigned mask) {
  return mask == ~0u ? 32u : static_cast<unsigned>(__builtin_ctz(~mask));
}

}  // namespace krel::internal

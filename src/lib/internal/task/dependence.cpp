// Dependences between tasks: the successor keeps a count of unfinished predecessors, the
// predecessor keeps the successor in its list. The predecessor's lock bit is held from the check of
// its state to the list insertion, so it cannot finish in between: a successor is either in the
// list before the predecessor finishes, or the dependence is found unnecessary or refused.

#include <krel/internal/task/task.hh>

#include <krel/events.hh>
#include <krel/internal/task/set_arg_tracker.hh>
#include <krel/internal/util/strprintf.hh>

namespace krel::internal {

void task_state::add_predecessor(task* owner) {
  constexpr const char* site_file = "include/krel/internal/task/task_state";
  std::uint64_t word = m_word.load();
  for (;;) {
    if (!(word & unlaunched) || is_finished(word)) {
      throw fatal_exception(strprintf("Can't add predecessors to task %p State: %s", static_cast<void*>(owner),
                                      task_internal::state::get_task_description(owner).c_str()),
                            site_file, 368, "add_predecessor");
    }
    if (predecessors(word) == max_predecessors)
      throw fatal_exception("Task has reached the maximum number of predecessors", site_file, 380, "add_predecessor");
    if (m_word.compare_exchange_weak(word, word + dependence_one)) return;
  }
}

bool task::prepare_to_add_task_dependence(task* pred, task* succ, bool& done) {
  const std::uint64_t before = pred->m_state.lock();
  const bool started = (before & (task_state::canceled | task_state::completed | task_state::running)) != 0;
  // A predecessor that will never run cancels the successor. A non-cancelable one with a cancel
  // request does run, so the dependence is recorded like any other.
  if (!started && (before & task_state::cancel_requested) && pred->is_cancelable()) {
    pred->m_state.unlock();
    succ->m_state.lock();
    succ->cancel_unlocked();
    succ->m_state.unlock();
    return false;
  }
  if (!(before & task_state::canceled)) {
    if (!(before & task_state::completed)) return true;
    pred->m_state.unlock();
    done = true;
    return false;
  }
  try {
    succ->check_and_handle_exceptions(pred, true, true);
  } catch (...) {
    pred->m_state.unlock();
    throw;
  }
  pred->m_state.unlock();
  succ->m_state.lock();
  succ->cancel_unlocked();
  succ->m_state.unlock();
  return false;
}

void task::cleanup_after_adding_task_dependence(task* pred, task* succ) {
  log::fire_event_noexcept<krel::events::new_dependency>(pred, succ);
  pred->m_state.unlock();
}

bool task::add_task_dependence(task* pred, task* succ) {
  bool done = false;
  if (!prepare_to_add_task_dependence(pred, succ, done)) return false;
  try {
    succ->m_state.add_predecessor(succ);
  } catch (...) {
    pred->m_state.unlock();
    throw;
  }
  try {
    pred->m_successors.add_control_dependency(succ);
  } catch (...) {
    // The count was raised but the list could not take the entry: the dependence vanishes as if
    // the predecessor had finished, which also sends a successor launched in the meantime.
    pred->m_state.unlock();
    succ->predecessor_finished(nullptr, nullptr);
    throw;
  }
  cleanup_after_adding_task_dependence(pred, succ);
  return true;
}

}  // namespace krel::internal

namespace krel::internal {

unsigned set_arg_tracker::get_first_set_arg(unsigned mask) {
  return mask == ~0u ? 32u : static_cast<unsigned>(__builtin_ctz(~mask));
}

}  // namespace krel::internal

// Finishing: the task's final state word, its outcome handed on to its successors and its group,
// and the release of the launch reference. This is the one place where successors become ready.

#include <krel/events.hh>
#include <krel/internal/scheduler/send_to_runtime.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/tls.hh>

#include "lib/internal/task/unlaunched_task_cache.hh"

#include <utility>
#include <vector>

namespace krel::internal {

namespace {

// What is left to do once a task's final state is written: tell its successors, then leave its group.
struct finish_tail {
  task_internal::successor_list successors;
  bool canceled;
  scheduler* owner;
  group* left_group;
  bool add_canceled_exception;
  bool orphan;  // an orphan only lowers its group's count
};

// `releasing`: the owner of the task whose finishing began the chain. A task finished on the way
// without an owner of its own (a group's trigger task, emptied by the chain; a canceled successor)
// has its successors placed by that scheduler, as the worker that runs the chain places its work.
void run_tail(finish_tail& tail, scheduler* releasing) {
  scheduler* const placing = tail.owner != nullptr ? tail.owner : releasing;
  tail.successors.for_each([&tail, placing](task* successor) {
    if (tail.canceled) successor->predecessor_canceled();
    successor->predecessor_finished(placing, nullptr);
  });
  if (!tail.successors.empty()) tail.successors.reset();
  if (tail.left_group == nullptr) return;
  if (tail.orphan) {
    tail.left_group->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
  } else {
    task::leave_group(tail.left_group, tail.add_canceled_exception);
  }
}

// Releasing a successor may finish it at once (a canceled or orphaned chain), which releases its own
// successors in turn. Those tails are queued here and done by the outermost release on the thread,
// so that a long chain takes one loop instead of one stack frame per link.
thread_local std::vector<finish_tail>* t_pending_tails KREL_STATIC_TLS = nullptr;

void complete_finish(finish_tail&& tail) {
  if (t_pending_tails != nullptr) {
    t_pending_tails->push_back(std::move(tail));
    return;
  }
  std::vector<finish_tail> pending;
  t_pending_tails = &pending;
  scheduler* const releasing = tail.owner;
  try {
    run_tail(tail, releasing);
    while (!pending.empty()) {
      finish_tail next = std::move(pending.back());
      pending.pop_back();
      run_tail(next, releasing);
    }
  } catch (const std::exception& escaped) {
    KREL_FATAL("An exception escaped while finished tasks released their successors: %s", escaped.what());
  } catch (...) {
    KREL_FATAL("An unknown exception escaped while finished tasks released their successors");
  }
  t_pending_tails = nullptr;
}

// Copies the canceled task's exceptions to a successor under the successor's lock bit. Without
// memory for the copy the successor keeps only its cancel request, which still reports it canceled.
void copy_exceptions_to(task* successor, const task* finishing, const std::unique_ptr<exception_state>& from) {
  try {
    successor->propagate_exceptions(from);
  } catch (const std::bad_alloc&) {
    KREL_INFO("Out of memory: the exceptions of task %p do not reach its successor %p",
              static_cast<const void*>(finishing), static_cast<void*>(successor));
  }
}

}  // namespace

void task::finish(bool canceled, std::exception_ptr error, bool store, bool no_scheduler) {
  release_functor();

  if (has_attribute(task_attr::anonymous)) {
    // Nobody else touches an anonymous task: no lock, no reference count, no successors.
    const bool add_canceled = canceled && !error && !m_exceptions;
    log::fire_event_noexcept<krel::events::task_cleanup>(this, canceled, false);
    group* g = m_group.exchange(nullptr, std::memory_order_seq_cst);
    log::fire_event_noexcept<krel::events::task_finished>(this);
    destroy();
    if (error && g != nullptr) g->add_exception_or_drop(error, this);
    // Let go of the exception before the group's waiters may wake and handle it.
    error = nullptr;
    complete_finish(finish_tail{{}, false, nullptr, g, add_canceled, false});
    return;
  }

  // Lock. A trigger task keeps its reference through finishing: it belongs to its group.
  const std::uint64_t trigger_reference = has_attribute(task_attr::trigger) ? 1 : 0;
  const std::uint64_t before = m_state.lock(trigger_reference);
  const bool add_canceled = canceled && !error && !m_exceptions;
  log::fire_event_noexcept<krel::events::task_cleanup>(this, canceled, (before & task_state::in_cache) != 0);

  // Every writer of the group field holds the lock bit, which this thread holds now: a load and a
  // store take the group out as an exchange would.
  group* const left_group = m_group.load(std::memory_order_relaxed);
  if (left_group != nullptr) m_group.store(nullptr, std::memory_order_relaxed);
  finish_tail tail{{}, canceled, no_scheduler ? nullptr : owner(), left_group, add_canceled, false};
  if (!m_successors.empty()) m_successors.take(tail.successors);
  // From the lock to the final word nothing may leave: without memory for a copy, the exception is
  // dropped and the task still ends with its outcome and leaves its group.
  if (error && store) {
    try {
      add_exception_locked(error);
    } catch (const std::bad_alloc&) {
      KREL_INFO("Out of memory: task %p ends without its exception", static_cast<void*>(this));
    }
  }
  // This call's hold on the exception ends before the final state lets waiters handle it.
  const bool failed_with_exception = static_cast<bool>(error);
  error = nullptr;

  std::uint64_t final_bit = task_state::completed;
  if (!canceled) {
    if (void* result = get_result(); result != nullptr && !failed_with_exception)
      pass_result_to_successors(tail.successors, result);
  } else {
    final_bit = task_state::canceled;
    if (m_exceptions) {
      tail.successors.for_each([this](task* successor) { copy_exceptions_to(successor, this, m_exceptions); });
      if (tail.left_group != nullptr) tail.left_group->add_exceptions_or_drop(m_exceptions, this);
    }
  }

  // Out of the cache while the launch reference still holds the task: after the final word another
  // holder may destroy it, and its block may come back as a new cached task. The bucket mutex is
  // taken under the lock bit, as joining does; the cache's cancel walk never takes a lock bit under it.
  if (before & task_state::in_cache) unlaunched_task_cache::remove(this);

  // One compare-and-swap writes the final word: the lock released and the launch reference dropped.
  std::uint64_t current = m_state.load();
  std::uint64_t final_word;
  do {
    final_word = static_cast<std::uint32_t>(task_state::references(current) - 1) | final_bit;
  } while (!m_state.compare_exchange(current, final_word));

  log::fire_event_noexcept<krel::events::task_unreffed>(this, task_state::references(final_word));
  log::fire_event_noexcept<krel::events::task_finished>(this);
  if (task_state::references(current) <= 1) destroy();
  complete_finish(std::move(tail));
}

void task::predecessor_finished(scheduler* s, task_bundle_dispatch* bundle) {
  // Read before the subtraction: from then on the task lives by references this call does not
  // hold, unless the value it returns makes this call the one that sends, finishes or disposes of it.
  const bool non_cancelable = !is_cancelable();
  const std::uint64_t now = m_state.fetch_sub(task_state::dependence_one) - task_state::dependence_one;
  if (task_state::references(now) == 0) {
    finish_orphan_task((now & task_state::in_cache) != 0);
    return;
  }
  if (task_state::is_ready(now, non_cancelable)) {
    send_to_runtime(this, s, true, bundle);
    return;
  }
  if ((now & task_state::unlaunched) || !(now & task_state::cancel_requested) || task_state::predecessors(now) != 0)
    return;
  finish(true, nullptr, false, false);
}

void task::finish_orphan_task(bool in_cache) {
  release_functor();
  if (in_cache) unlaunched_task_cache::remove(this);
  log::fire_event_noexcept<krel::events::task_cleanup>(this, true, in_cache);
  finish_tail tail{{}, true, owner(), m_group.exchange(nullptr), false, true};
  m_successors.take(tail.successors);
  destroy();
  complete_finish(std::move(tail));
}

void task::leave_group(group* g, bool add_canceled_exception) {
  if (g == nullptr) return;
  if (add_canceled_exception) g->add_exception_or_drop(std::make_exception_ptr(canceled_exception()), nullptr);
  g->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
}

// The alternatives are owned by this task's vector: destroyed directly, without finishing.
void task::finish_poly_task(task* winner) {
  for (task* alternative : *m_alternatives) {
    if (alternative == winner) continue;
    group* g = alternative->m_group.exchange(nullptr);
    alternative->release_functor();
    alternative->destroy();
    if (g != nullptr) g->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
  }
}

}  // namespace krel::internal

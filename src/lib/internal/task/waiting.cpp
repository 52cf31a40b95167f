// Waiting for a task. A worker must not leave its core idle: it runs the awaited task itself when it
// can, and otherwise lets a fresh scheduler loop use its core until the task finishes. Every other
// thread sleeps until a stub successor of the awaited task wakes it.

#include <krel/events.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/throw.hh>

#include "lib/internal/exectx/exectx.hh"
#include "lib/internal/log/user_handlers.hh"
#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/scheduler/task_queue_list.hh"
#include "lib/internal/synchronization/semaphore.hh"

#include <memory>
#include <optional>

namespace krel::internal {

namespace {

constexpr std::uint32_t max_inline_nesting = 9;

// Blocking, GPU, inlined and signal-processor tasks are never run by a waiter, and neither is an
// anonymous one, whose claim is no compare-and-swap.
constexpr legacy::task_attrs never_inline =
    task_attr::blocking | task_attr::gpu | task_attr::inlined | task_attr::zentrix | task_attr::anonymous;

bool can_run_inline(const task& t, std::uint64_t word, scheduler* waiter) {
  return !t.has_attribute(never_inline) && !t.has_alternatives() &&
         waiter->inline_nesting() <= max_inline_nesting && task_state::is_ready(word, !t.is_cancelable()) &&
         t.suits(waiter->get_device_thread()->get_domain());
}

// Pops the waiter's own deque when its newest entry is t; any other entry goes back at once.
bool take_newest_entry(task& t, scheduler& waiter) {
  task_deque& own = *waiter.get_device_thread()->queue().deque;
  task* const newest = own.pop();
  if (newest == &t) return true;
  if (newest != nullptr) own.push(newest);
  return false;
}

// Whether the queue entry is a task that counts in g: one of g's own, or of a meet below g.
bool counts_in(task* entry, const group& g) {
  if (reinterpret_cast<std::uintptr_t>(entry) <= restricted_pfor_executor::max_token) return false;
  const group* own = entry->get_group();
  return own == &g || (own != nullptr && own->lies_below(&g));
}

// Runs the group's tasks that lie on top of the waiter's own deque, each under the conditions and
// the nesting limit under which a task wait runs its task inline, taken out of the deque, until
// `done` holds or the newest entry is no such task. The fresh scheduler loop of a hand-over would
// take exactly these entries first, newest first, on the same device thread and OS thread, with
// the same events; run here they need no hand-over, and so neither its resume task nor its
// replacement scheduler, whose events are the only ones such a wait does not fire. What a task
// that such a loop runs finds at its start is kept too: no exception in hand; and the waiter's
// errno and exceptions come back after it.
template <typename Done>
void run_own_tasks_inline(const group& g, scheduler& waiter, Done done) {
  task_deque& own = *waiter.get_device_thread()->queue().deque;
  std::optional<inline_run_scope> as_on_a_loop;
  while (!done()) {
    task* const newest = own.pop();
    if (newest == nullptr) break;
    if (!counts_in(newest, g) || !can_run_inline(*newest, newest->state().load(), &waiter)) {
      own.push(newest);
      break;
    }
    // A task leaves the thread's exception state as it found it: one scope serves them all.
    if (!as_on_a_loop) as_on_a_loop.emplace();
    // The entry's own reference serves, as when a loop pops it.
    scheduler::execute_task(&waiter, newest, true, task_domain::any_core);
  }
}

}  // namespace

// Every path returns only once the task has finished, so that its outcome is final: a task that has
// not started and is asked to cancel is waited for until whoever reaches it next finishes it.
void task::wait() {
  task* caller = current_task();
  if (caller == this) KREL_THROW(api_exception, "Task %p cannot wait for itself", static_cast<void*>(this));
  const std::uint64_t word = m_state.load();
  if (task_state::is_finished(word)) {
    log::fire_event<krel::events::task_wait>(this, false);
  } else {
    if (caller != nullptr && runs_after(this, caller)) {
      KREL_THROW(api_exception, "Task %p cannot wait for task %p, which runs only after it has finished",
                 static_cast<void*>(caller), static_cast<void*>(this));
    }
    log::fire_event<krel::events::task_wait>(this, true);
    if (scheduler* waiter = caller != nullptr ? caller->owner() : nullptr) {
      bool finished = false;
      if (can_run_inline(*this, word, waiter)) {
        // Taken out of the waiter's own deque when it is the newest entry there, the entry's own
        // reference serves, as when a loop pops it. Otherwise the entry stays queued, and this
        // reference stands for it: its claim will fail and drop it.
        if (!take_newest_entry(*this, *waiter)) ref_noexcept();
        if (scheduler::execute_task(waiter, this, true, task_domain::any_core)) {
          log::fire_event<krel::events::wait_done_inline>(this);
          finished = task_state::is_finished(m_state.load());
        }
      }
      // Claimed by another worker, or ran without finishing: wait on a fresh scheduler loop.
      if (!finished) waiter->wait_for_task(this);
    } else {
      auto woken = std::make_shared<semaphore>();
      task* stub = make_cputask(task_attr::runtime_stub, [woken] { woken->signal(); });
      try {
        add_waiter_dependence(this, stub);
        stub->launch_legacy(nullptr, nullptr, true);
      } catch (...) {
        stub->unref();
        throw;
      }
      stub->unref();
      woken->wait();
    }
  }
  check_and_handle_exceptions(this, false, false);
}

// A wait's trigger task, made under the group lock while the group is not empty, is finished by
// the next zero handling that finds the group empty under the lock, and the wait returns once it
// is. Each such step counts in m_times_emptied: a waiter that notes the count where it would have
// made the trigger task, and later finds it changed, knows what the trigger's finish would have
// told it, at the same step; the count's release and acquire, after the last leaving task handed
// its exceptions to the group, bring the same exceptions. What the trigger task adds besides is
// its events (its creation, references, the wait for it, its scheduling, finish and destruction,
// and the group's wait_returned): with no callback registered none of them reaches anybody. So
// the trigger task is made only when the group's own tasks on top of the waiter's deque have not
// emptied the group, under the lock and only if the count has not changed, and the wait then goes
// on as it would have.
krel_shared_ptr<task> group::trigger_for_wait(task* caller) {
  scheduler* const waiter = caller != nullptr ? caller->owner() : nullptr;
  if (waiter == nullptr || !log::no_callback_registered()) return ensure_trigger_task_unless_empty(nullptr);
  std::uint64_t emptied;
  {
    const std::lock_guard<group> hold(*this);
    if (m_task_counter.load(std::memory_order_acquire) == 0) return nullptr;
    emptied = m_times_emptied.load(std::memory_order_relaxed);
  }
  const auto done = [this, emptied] { return m_times_emptied.load(std::memory_order_acquire) != emptied; };
  run_own_tasks_inline(*this, *waiter, done);
  if (done()) return nullptr;
  const std::lock_guard<group> hold(*this);
  if (m_times_emptied.load(std::memory_order_relaxed) != emptied) return nullptr;
  return trigger_task_locked();
}

// A waiter on a worker first runs the group's own tasks, then hands over when the group has not
// become empty, as when others took its tasks.
void group::wait_for_trigger(task& trigger, task* caller) {
  scheduler* const waiter = caller != nullptr ? caller->owner() : nullptr;
  if (waiter == nullptr || task_state::is_finished(trigger.state().load())) {
    trigger.wait();
    return;
  }
  // What task::wait does for a trigger task that has not finished: it has no predecessors, so it
  // never runs after the caller, and it is never ready, so it never runs inline itself.
  log::fire_event<krel::events::task_wait>(&trigger, true);
  run_own_tasks_inline(*this, *waiter, [&trigger] { return task_state::is_finished(trigger.state().load()); });
  if (!task_state::is_finished(trigger.state().load())) waiter->wait_for_task(&trigger);
  // The outcome that task::wait reports last is known here: a trigger task is never anybody's
  // successor and is finished without an exception, so it holds none, and being non-cancelable it
  // never counts as canceled. The wait returns normally.
}

void task::yield() {
  task* caller = current_task();
  if (scheduler* s = caller != nullptr ? caller->owner() : nullptr) s->wait_for_task(nullptr);
}

}  // namespace krel::internal

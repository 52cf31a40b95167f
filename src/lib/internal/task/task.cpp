// From created to running: joining a group, the launch, the claim and the execution of the body.

#include <krel/events.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/tls.hh>

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/task/unlaunched_task_cache.hh"

#include <mutex>

namespace krel::internal {

namespace {
constexpr const char* site_file = "src/lib/internal/task/task";

// Restores the calling thread's current task when an execution ends, also by an exception.
class current_task_scope {
 public:
  current_task_scope(tls::info* thread, task* running) : m_thread(thread), m_previous(thread->current_task) {
    thread->current_task = running;
  }
  ~current_task_scope() { restore(); }
  // task::execute calls this before the scope ends; the destructor then writes the same value
  // again.
  void restore() { m_thread->current_task = m_previous; }

 private:
  tls::info* m_thread;
  task* m_previous;
};
}  // namespace

// Works under the lock bit, but decides by the state word from before locking. The first case that
// matches wins: exceptions, then a cancel request on a task that is not running, then finished,
// then already grouped. A task that gets past these is counted in g, either through the cache or
// directly.
void task::join_group(group* g, bool add_to_cache) {
  const std::uint64_t before = m_state.lock();
  const std::lock_guard<task_state> hold(m_state, std::adopt_lock);
  if (m_exceptions) {
    // A task that already failed or inherited exceptions does not join; the group learns of them.
    g->add_exceptions_of(m_exceptions);
  } else if ((before & task_state::cancel_requested) && !(before & task_state::running)) {
    g->add_exception(std::make_exception_ptr(canceled_exception()));
  } else if (task_state::is_finished(before)) {
  } else if (group* current = get_group()) {
    // Already in a group: nothing to do when it is g or lies below g; otherwise the task moves
    // to the meet of both.
    if (current != g && !current->lies_below(g)) {
      group* meet = group_misc::lattice::create_meet_node(current, g, current).get();
      // The migration counted the task in the meet, whose count now holds the meet alive.
      if (meet->is_canceled()) {
        // The count that the migration added is given back, and the group pointer is cleared,
        // before the cancel, so the task does not keep pointing to a meet it no longer counts in.
        meet->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
        m_group.store(nullptr, std::memory_order_release);
        cancel_unlocked();
      } else {
        m_group.store(meet, std::memory_order_release);
      }
    }
  } else if ((before & task_state::unlaunched) && add_to_cache && unlaunched_task_cache::exists()) {
    // A refusal means that g counts as canceled and that the cache has counted nothing, so there
    // is no counter to take back here.
    if (!unlaunched_task_cache::insert(this, g)) cancel_unlocked();
  } else {
    // The task is counted before the check, so g cannot run empty between the check and the join.
    // A canceled g gets its count back: 4 becomes 5 and then 4 again.
    g->inc_task_counter();
    if (g->is_canceled()) {
      g->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
      cancel_unlocked();
    } else {
      m_group.store(g, std::memory_order_release);
    }
  }
}

// Clears the unlaunched bit without scheduling anything. True goes to the one caller whose
// exchange cleared it; a task launched earlier gives false, and an unbound one throws.
bool task::set_launched(bool add_ref) {
  std::uint64_t word = m_state.load();
  while ((word & task_state::unlaunched) && !(word & task_state::unbound)) {
    // References are counted from the lowest bit of the word, so one exchange can clear the flag
    // and add a reference: one reference before is two after. A failed exchange refreshes word for
    // the next round.
    if (m_state.compare_exchange(word, (word & ~task_state::unlaunched) + (add_ref ? 1 : 0))) return true;
  }
  if (word & task_state::unbound) {
    throw fatal_exception(strprintf("Unbound tasks cannot be launched. %s", to_string().c_str()), site_file, 95,
                          "set_launched");
  }
  return false;
}

bool task::launch_legacy(group* g, scheduler* s, bool add_ref) {
  // The join comes while the task is still unlaunched, so its group is settled before a worker can
  // get it. The cache is skipped because the launch follows at once.
  if (g != nullptr) join_group(g, false);
  std::uint64_t word = m_state.load();
  while ((word & task_state::unlaunched) && !(word & task_state::unbound)) {
    const std::uint64_t launched = (word & ~task_state::unlaunched) + (add_ref ? 1 : 0);
    if (!m_state.compare_exchange(word, launched)) continue;
    // Readiness is judged on the word this thread has just stored, not on a fresh load, so the one
    // thread that cleared the flag decides about queueing.
    if (task_state::is_ready(launched, !is_cancelable())) {
      send_to_runtime(this, s, true, nullptr);
      return true;
    }
    // A task that is not ready, has no predecessors and carries a cancel request is finished as
    // canceled instead of being queued. The result is still false, so false does not prove that
    // the task had been launched earlier.
    if (task_state::predecessors(launched) == 0 && (launched & task_state::cancel_requested))
      finish(true, nullptr, true, false);
    return false;
  }
  if (word & task_state::unbound) {
    throw api_assert_exception(strprintf("Unbound tasks cannot be launched. %s", to_string().c_str()), site_file, 119,
                               "launch_legacy");
  }
  return false;
}

// Runs t on the calling thread for s. The caller brings a reference with t, such as that of a
// queue entry; when the claim fails, this method drops it and returns false, so the caller must
// not use t on the strength of that reference afterwards.
bool scheduler::execute_task(scheduler* s, task* t, bool count_nesting, task_domain domain) {
  if (t->has_attribute(task_attr::anonymous)) {
    t->set_owner(s);
  } else if (!t->try_claim(s)) {
    t->unref_noexcept();
    return false;
  }
  std::size_t variant = 0;
  if (t->has_alternatives() && !t->suits(domain)) {
    const std::vector<task*>& alternatives = *t->alternatives();
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (alternatives[i]->suits(domain)) {
        // Variant 0 stands for t's own body, so alternatives count from 1: if index 1 is the first
        // to suit, variant is 2. If none suits, it stays 0 and t's own body runs.
        variant = i + 1;
        break;
      }
    }
  }
  if (!count_nesting) {
    t->execute(nullptr, variant);
    return true;
  }
  // The depth is lowered by a destructor, so it is also right after an exception. Waiters compare
  // it with their limit before they run another task inline.
  struct nesting_scope {
    std::uint32_t& depth;
    explicit nesting_scope(std::uint32_t& counter) : depth(counter) { ++depth; }
    ~nesting_scope() { --depth; }
  } nested(s->inline_nesting());
  t->execute(nullptr, variant);
  return true;
}

void task::execute(task_bundle_dispatch* bundle, std::size_t variant) {
  // The running bit comes first: a running task never leaves its group through a cancel, so the
  // group read below cannot race with a cancel that releases the group.
  if (has_attribute(task_attr::anonymous)) {
    // An anonymous task skips the checks for a cancel request and for readiness that the loop
    // below makes.
    m_state.fetch_or(task_state::running);
  } else {
    std::uint64_t word = m_state.load();
    for (;;) {
      // Tested again on each round, because a failed exchange brings in a newer word: a cancel
      // request that arrived in between still stops the body from starting.
      if (is_cancelable() && (word & task_state::cancel_requested)) {
        finish(true, nullptr, true, false);
        return;
      }
      if (word & ~task_state::runnable) {
        KREL_FATAL("Task %p is not ready to run: %s", static_cast<void*>(this),
                   task_internal::state::get_task_description(this).c_str());
      }
      std::uint64_t expected = word;
      if (m_state.compare_exchange(expected, word | task_state::running)) break;
      word = expected;
    }
  }
  // A non-cancelable task runs even in a canceled group.
  if (is_cancelable()) {
    if (group* g = get_group(); g != nullptr && g->is_canceled()) {
      finish(true, nullptr, true, false);
      return;
    }
  }

  scheduler* const owner_scheduler = owner();
  // A claiming scheduler runs on the calling thread, whose record it holds.
  tls::info* const thread = owner_scheduler != nullptr && owner_scheduler->thread_record() != nullptr
                                ? owner_scheduler->thread_record()
                                : tls::get_info();
  current_task_scope running(thread, this);
  bool done = false;
  bool failed = false;
  bool ran_alternative = false;
  std::exception_ptr pending;

  // Variant 0 means that the task's own body was chosen, so the choice is settled with no
  // alternative before that body runs.
  if (has_alternatives() && variant == 0) finish_poly_task(nullptr);
  if (has_alternatives() && variant > 0) {
    task* alternative = (*m_alternatives)[variant - 1];
    // The alternative does the work, but this task has to be finished after it. An existing
    // finish-after task is made to wait for the alternative; otherwise a stub is created that
    // settles the choice and finishes this task.
    if (m_finish_after && m_finish_after->finish_after_task != nullptr) {
      add_waiter_dependence(alternative, m_finish_after->finish_after_task);
    } else {
      task* self = this;
      task* finisher = make_cputask(within_runtime_step, task_attr::runtime_stub, [self, alternative] {
        self->finish_poly_task(alternative);
        finish_after_body(self);
      });
      add_waiter_dependence(alternative, finisher);
      set_finish_after_task(this, m_finish_after, finisher);
      // The creator's reference can go, since the finish-after record now holds the stub; the
      // destructor of the task drops that one.
      finisher->unref_noexcept();
    }
    if (group* g = get_group()) alternative->join_group(g, false);
    if (owner_scheduler == nullptr) {
      send_to_runtime(alternative, nullptr, true, nullptr);
    } else {
      // The dependence is in place before the alternative starts, so its finish cannot be missed.
      // The result is ignored: if another scheduler has claimed the alternative, the finish-after
      // task still waits for it.
      scheduler::execute_task(owner_scheduler, alternative, false, task_domain::any_core);
    }
    ran_alternative = true;
    done = true;
  } else {
    const bool gpu = has_attribute(task_attr::gpu);
    const bool blocking = has_attribute(task_attr::blocking);
    const bool on_device_thread = owner_scheduler != nullptr && !gpu && !blocking;
    log::fire_event_noexcept<krel::events::execution_begins>(
        this, gpu, blocking, owner_scheduler == nullptr,
        on_device_thread ? owner_scheduler->get_device_thread()->get_id() : std::uint16_t{0});
    if (gpu) ref_noexcept();
    try {
      // A false result means that the task has not ended with this call: the running bit is
      // cleared below, and finish is not called here.
      done = execute_body(bundle);
    } catch (const abort_task_exception&) {
      // An abort leaves pending null, so the task is finished as canceled without an exception to
      // report.
      failed = true;
    } catch (const error_exception& escaped) {
      KREL_FATAL_AT(site_file, 510, "execute", "Uncaught %s from %s:%d %s() with message [%s]", escaped.get_type(),
                    escaped.get_file(), static_cast<int>(escaped.get_line()), escaped.get_function(), escaped.what());
    } catch (const canceled_exception&) {
      pending = std::current_exception();
      failed = true;
    } catch (const zentrix_exception&) {
      pending = std::current_exception();
      failed = true;
    } catch (const gpu_exception&) {
      pending = std::current_exception();
      failed = true;
    } catch (const krel_exception& escaped) {
      // Handlers are tried in order, so this one gets a krel_exception that none of the handlers
      // above has taken.
      KREL_UNREACHABLE_AT(site_file, 529, "execute", "Unknown exception occurred [%s]", escaped.what());
    } catch (...) {
      pending = std::current_exception();
      failed = true;
    }
    // A body that threw has ended as well: the task is finished as canceled below.
    done = done || failed;
  }

  // After the body.
  if (!done) {
    m_state.fetch_and(~task_state::running);
  } else if (m_task_storage != nullptr) {
    // Storage goes while this task is still the thread's current one, so destructors that ask for
    // the current task get this one.
    destroy_task_storage();
  }
  // Restored before the steps below, so work they start on this thread does not see the ended task
  // as current.
  running.restore();
  if (m_finish_after && m_finish_after->finish_after_task != nullptr) {
    launch_finish_after_task(m_finish_after, failed, owner_scheduler);
    // After a normal run the finish-after task takes over the finish. After a failure this thread
    // goes on to finish the task itself with the pending exception.
    if (!failed) return;
  }
  if (has_attribute(task_attr::gpu)) unref_noexcept();
  if (!done || (ran_alternative && !failed)) return;
  finish(failed, std::move(pending), true, false);
}

void task::execute_blocking_code(task_internal::blocking_code_container_base* code) {
  bool nested;
  {
    const std::lock_guard<task_state> hold(m_state);
    nested = m_blocking_code != nullptr;
    // Set before the first cancel check, so a request that comes too late for that check arrives
    // with the container already registered. A nested call leaves the outer container in place.
    if (!nested) m_blocking_code = code;
  }
  if (nested) {
    throw api_exception(strprintf("task %p is already executing blocking code. Nested blocking construct currently "
                                  "not supported.",
                                  static_cast<void*>(this)),
                        site_file, 708, "execute_blocking_code");
  }

  // A running task counts as canceled only with a cancel request of its own, or through its group.
  auto canceled = [this] {
    if (!is_cancelable()) return false;
    if (m_state.load() & task_state::cancel_requested) return true;
    return is_cancel_required(false);
  };
  auto clear = [this] {
    const std::lock_guard<task_state> hold(m_state);
    m_blocking_code = nullptr;
  };
  if (canceled()) {
    clear();
    throw canceled_exception();
  }
  try {
    code->run();
  } catch (...) {
    // The pointer is cleared before the exception leaves, because the container belongs to the
    // caller and may go away during unwinding. What run threw is passed on even if the task was
    // canceled meanwhile.
    clear();
    throw;
  }
  clear();
  // Code that returned normally still ends in canceled_exception when a cancel came in while it
  // ran.
  if (canceled()) throw canceled_exception();
}

}  // namespace krel::internal

// The scheduler loop, the claim of queue entries and the hand-over of a worker's core while a task
// on it waits.

#include "lib/internal/scheduler/scheduler.hh"

#include "lib/internal/exectx/blocked_task.hh"
#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "lib/internal/scheduler/stealing.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/tls.hh>

#include <exception>

namespace krel::internal {

bool scheduler_loop_predicate::operator()() const { return !krel_stopped.load(std::memory_order_acquire); }

scheduler::scheduler(device_thread& served, krel_shared_ptr<task> initial) : m_initial(std::move(initial)) {
  set_body(&scheduler::loop);
  served.set_thread_scheduler(this);
}

scheduler::~scheduler() {
  // First: the thread that ran the loop may still be unwinding out of it.
  wait_until_finished();
  storage_map::destroy_storage(m_scheduler_storage);
}

bool scheduler::is_running() const {
  return m_running.load(std::memory_order_acquire) && !get_device_thread()->stop_requested();
}

void scheduler::execute(exectx& from) { from.switch_to(*this, reinterpret_cast<long>(this)); }

void scheduler::loop(long self) {
  scheduler* const s = reinterpret_cast<scheduler*>(self);
  // The loop's own reference, dropped when the loop ends, also by unwinding.
  const krel_shared_ptr<task> initial = s->m_initial;
  if (initial) initial->launch_legacy(nullptr, nullptr, true);

  // The calling thread's domain: a loop on an execution-context pool thread works with that
  // thread's domain, whatever device thread it serves.
  const task_domain domain = static_cast<task_domain>(tls::get_info()->domain);
  const bool pops_own_deque = is_processor_domain(domain);
  s->m_pops_own_deque = pops_own_deque;
  const scheduler_loop_predicate runtime_runs{s};
  task* entry = nullptr;
  while (s->is_running()) {
    task_queue& mine = s->get_device_thread()->queue();
    entry = pops_own_deque ? mine.deque->pop() : nullptr;
    if (entry != nullptr) {
      // Idle workers learn that this worker has more work queued. Only then: with nothing more
      // queued there is nothing for them to learn, and the successors that a finishing task pushes
      // here without a wake step (send_to_runtime) are announced by the pop that finds them queued
      // behind the one it takes.
      if (mine.deque->size() != 0) mine.list->announce_entries(takers::processor);
    } else if (mine.list->steal_from_another(runtime_runs, mine, entry, domain) == 0) {
      break;
    }
    handle_entry(s, entry, domain);
    entry = nullptr;
  }
  // What the last task left on the deque without a wake step is for other workers now.
  if (pops_own_deque) {
    task_queue& mine = s->get_device_thread()->queue();
    if (mine.deque->size() != 0) mine.list->announce_entries(takers::processor);
  }

  exectx* resumed = std::exchange(s->m_context_to_resume, nullptr);
  if (resumed == nullptr) resumed = &s->get_device_thread()->thread_context();
  // While the runtime runs this throws shift_exception, which ends the thread's part in this loop;
  // s may be destroyed by the resumed waiter from here on.
  resumed->resume(krel_stopped.load(std::memory_order_acquire));
}

void scheduler::handle_entry(scheduler* s, task* entry, task_domain domain) {
  const std::uintptr_t word = reinterpret_cast<std::uintptr_t>(entry);
  if (word <= restricted_pfor_executor::max_token) {
    restricted_pfor_executor::execute(word);
    return;
  }
  execute_task(s, entry, false, domain);
}

void scheduler::resume_waiter(exectx* waiting) {
  scheduler* const claimer = current_task()->owner();
  claimer->m_context_to_resume = waiting;
  claimer->m_running.store(false, std::memory_order_release);
}

void scheduler::wait_for_task(task* t) {
  exectx waiting;
  legacy::task_attrs attributes = task_attr::runtime_stub;
  if (t == nullptr) attributes = legacy::add_attr(attributes, task_attr_yield{});
  exectx* const target = &waiting;
  // The body holds the context's address by value: the task outlives nothing of this frame but
  // the context, which lives until the resume task has run.
  const krel_shared_ptr<task> resume_task =
      krel_shared_ptr<task>::adopt(make_cputask(attributes, [target] { resume_waiter(target); }));
  if (t != nullptr) task::add_task_dependence(t, resume_task.get());

  auto* replacement = new scheduler(*get_device_thread(), resume_task);
  try {
    replacement->execute(waiting);
  } catch (const std::exception& failed) {
    // The device thread now belongs to a scheduler that cannot run, and the resume task may still
    // name this frame's context: nothing can be handed back safely.
    KREL_FATAL("Could not start a scheduler to serve device thread %u while a task waits: %s",
               static_cast<unsigned>(get_device_thread()->get_id()), failed.what());
  }

  take_over_after(*resume_task);
}

std::unique_ptr<blocked_krel_task> scheduler::create_blocked_task(exectx& ctx) {
  exectx* const target = &ctx;
  // A yield's attributes: the waker's launch sends the resume task to the shared queue.
  krel_shared_ptr<task> resume_task = krel_shared_ptr<task>::adopt(make_cputask(
      legacy::add_attr(task_attr::runtime_stub, task_attr_yield{}), [target] { resume_waiter(target); }));
  auto blocked = std::make_unique<blocked_krel_task>(std::move(resume_task), this);
  // Last: once made, the replacement serves the device thread.
  blocked->m_replacement = new scheduler(*get_device_thread(), nullptr);
  return blocked;
}

void scheduler::take_over_after(task& resume_task) {
  scheduler* const finisher = resume_task.owner();
  finisher->get_device_thread()->set_thread_scheduler(this);
  delete finisher;
}

task_queue* task_queue_list::current_task_queue(scheduler* s) {
  return s != nullptr ? &s->get_device_thread()->queue() : nullptr;
}

task_queue* task_queue_list::current_task_queue(task* t) { return current_task_queue(t->owner()); }

}  // namespace krel::internal

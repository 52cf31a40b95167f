// The scheduler loop, the claim of queue entries and the hand-over of a worker's core while a task
// on it waits: the waiter parks on its OS thread, a replacement loop runs there on a pooled stack,
// and the waiter's resume task, kept in its device thread's inbox, ends whichever loop runs it.

#include "lib/internal/scheduler/scheduler.hh"

#include "lib/internal/exectx/blocked_task.hh"
#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "lib/internal/scheduler/stealing.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/tls.hh>

#include <exception>
#include <utility>

namespace krel::internal {

bool scheduler_loop_predicate::operator()() const { return !krel_stopped.load(std::memory_order_acquire); }

scheduler::scheduler(device_thread& served, krel_shared_ptr<task> initial) : m_initial(std::move(initial)) {
  set_body(&scheduler::loop);
  served.set_thread_scheduler(this);
}

scheduler::~scheduler() { storage_map::destroy_storage(m_scheduler_storage); }

bool scheduler::is_running() const {
  return m_running.load(std::memory_order_acquire) && !get_device_thread()->stop_requested();
}

void scheduler::execute(exectx& from) { from.switch_to(*this, reinterpret_cast<long>(this)); }

void scheduler::loop(long self) {
  scheduler* const s = reinterpret_cast<scheduler*>(self);
  // The loop's own reference, dropped when the loop returns.
  const krel_shared_ptr<task> initial = s->m_initial;
  if (initial) initial->launch_legacy(nullptr, nullptr, true);

  // The calling thread's domain, which is the domain of the device thread it serves.
  s->m_thread_record = tls::get_info();
  const task_domain domain = static_cast<task_domain>(s->m_thread_record->domain);
  const bool pops_own_deque = is_processor_domain(domain);
  s->m_pops_own_deque = pops_own_deque;
  const scheduler_loop_predicate runtime_runs{s};
  task* entry = nullptr;
  while (s->is_running()) {
    // A waiter whose task has finished goes on before anything new starts.
    if (s->resume_posted_waiter(false)) break;
    task_queue& mine = s->get_device_thread()->queue();
    // The kept entry is the newest that this worker has placed: what the pop would take.
    entry = std::exchange(s->m_next_entry, nullptr);
    if (entry == nullptr && pops_own_deque) entry = mine.deque->pop();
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
  // What the last task left on the deque without a wake step, or kept for the next pass, is for
  // other workers now.
  if (pops_own_deque) {
    task_queue& mine = s->get_device_thread()->queue();
    if (s->m_next_entry != nullptr) s->push_kept_entry();
    if (mine.deque->size() != 0) mine.list->announce_entries(takers::processor);
  }

  exectx* resumed = std::exchange(s->m_context_to_resume, nullptr);
  if (resumed == nullptr) resumed = &s->get_device_thread()->thread_context();
  // The thread goes on with `resumed` once the loop has returned; s may be destroyed from then on.
  resumed->resume();
}

void scheduler::push_kept_entry() { get_device_thread()->queue().deque->push(std::exchange(m_next_entry, nullptr)); }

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

void scheduler::bind_resume_task(task& resume) {
  resume.set_owner(this);
  m_resume_task = &resume;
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
  bind_resume_task(*resume_task);
  if (t != nullptr) task::add_waiter_dependence(t, resume_task.get());

  scheduler* replacement = nullptr;
  try {
    replacement = new scheduler(*get_device_thread(), resume_task);
  } catch (const std::exception& failed) {
    // The resume task may be placed at any time now and names this frame's context: nothing can
    // be handed back safely.
    KREL_FATAL("Could not start a scheduler to serve device thread %u while a task waits: %s",
               static_cast<unsigned>(get_device_thread()->get_id()), failed.what());
  }
  replacement->execute(waiting);

  take_over_after(*resume_task);
}

std::unique_ptr<blocked_krel_task> scheduler::create_blocked_task(exectx& ctx) {
  exectx* const target = &ctx;
  // A yield's attributes: the waker's launch sends the resume task to the inbox's later lane.
  krel_shared_ptr<task> resume_task = krel_shared_ptr<task>::adopt(make_cputask(
      legacy::add_attr(task_attr::runtime_stub, task_attr_yield{}), [target] { resume_waiter(target); }));
  task& resume = *resume_task;
  auto blocked = std::make_unique<blocked_krel_task>(std::move(resume_task), this);
  bind_resume_task(resume);
  // Last: once made, the replacement serves the device thread.
  blocked->m_replacement = new scheduler(*get_device_thread(), nullptr);
  return blocked;
}

void scheduler::take_over_after(task& resume_task) {
  scheduler* const finisher = resume_task.owner();
  finisher->get_device_thread()->set_thread_scheduler(this);
  delete finisher;
  m_resume_task = nullptr;
}

void scheduler::post_resume() {
  // Once shut-down has begun no loop takes a resume any more, and the device thread may be gone:
  // the waiter stays parked, as it would wait in a queue that nobody takes from.
  if (krel_stopped.load(std::memory_order_acquire)) return;
  // Read before the post: once posted, this scheduler may go on, finish its task and be destroyed.
  device_thread* const home = get_device_thread();
  const bool yielded = m_resume_task->has_attribute(task_attr::yield);
  home->post_resume(this, yielded);
}

bool scheduler_loop_predicate::resume_posted() const { return s->get_device_thread()->inbox().has_posted(); }

bool scheduler::resume_posted_waiter(bool yielded) {
  scheduler* const waiting = get_device_thread()->inbox().take(yielded);
  if (waiting == nullptr) return false;
  task* const resume = waiting->m_resume_task;
  // Only the inbox carries a resume task: it is claimed by a plain store, as an anonymous task is.
  resume->set_owner(this);
  resume->execute(nullptr, 0);
  return true;
}

void resume_inbox::post(scheduler* waiting, bool yielded) {
  std::atomic<scheduler*>& head = m_posted[yielded];
  scheduler* newest = head.load(std::memory_order_relaxed);
  do {
    waiting->m_next_posted = newest;
    // Release: the taker sees the link, and the resume task as its waiter left it.
  } while (!head.compare_exchange_weak(newest, waiting, std::memory_order_release, std::memory_order_relaxed));
}

scheduler* resume_inbox::take(bool yielded) {
  scheduler*& taken = m_taken[yielded];
  if (taken == nullptr) {
    std::atomic<scheduler*>& head = m_posted[yielded];
    // Relaxed: a look on every pass of the loop; the exchange below orders what it takes.
    if (head.load(std::memory_order_relaxed) == nullptr) return nullptr;
    scheduler* newest = head.exchange(nullptr, std::memory_order_acquire);
    // Reversed: the waiter posted first goes on first.
    while (newest != nullptr) {
      scheduler* const older = newest->m_next_posted;
      newest->m_next_posted = taken;
      taken = newest;
      newest = older;
    }
  }
  scheduler* const first = taken;
  taken = first->m_next_posted;
  return first;
}

task_queue* task_queue_list::current_task_queue(scheduler* s) {
  return s != nullptr ? &s->get_device_thread()->queue() : nullptr;
}

task_queue* task_queue_list::current_task_queue(task* t) { return current_task_queue(t->owner()); }

}  // namespace krel::internal

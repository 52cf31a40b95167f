// Task placement: where a ready task waits for a worker.

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/scheduler/task_queue_list.hh"
#include "lib/internal/system/affinity.hh"
#include "lib/internal/system/power.hh"
#include "lib/internal/threadpool/blocking_thread_adaptor.hh"
#include "lib/runtime.hh"

#include <krel/events.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/scheduler/send_to_runtime.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/tls.hh>

#include <vector>

namespace krel::internal {

namespace {

[[noreturn]] void stop_not_running() {
  if (in_child_made_by_fork()) KREL_FATAL("KREL cannot run tasks in a child made by fork without exec");
  KREL_FATAL("A task was sent to the runtime while the runtime is not running");
}

task_queue_list& queues_or_stop() {
  task_queue_list* queues = get_task_queue_list();
  if (queues == nullptr) stop_not_running();
  return *queues;
}

// The one copy of t that stands for the version `version_attributes` (t's own, or an alternative's
// for the extra copies): t itself is queued in every case. Each wake step wakes one sleeping worker
// of a domain that takes the entry where it went.
void place(task_queue_list& queues, task* t, legacy::task_attrs version_attributes, scheduler* s, task_domain domain,
           bool notify) {
  if (t->has_attribute(task_attr::yield)) {
    queues.shared_queue.enqueue(t);
    queues.announce_entries(takers::processor);
    return;
  }
  if (g_is_big_little_soc) {
    const affinity::task_type chosen = affinity::get_current_task_type();
    const bool big = (version_attributes & task_attr::big) != 0;
    const bool little = (version_attributes & task_attr::little) != 0;
    const bool neither = !big && !little;
    task_lfq* cluster_queue = nullptr;
    if ((neither && chosen.domain != 0 && chosen.domain != static_cast<std::uint32_t>(domain)) ||
        (chosen.mode == 1 && !neither)) {
      if (chosen.domain == static_cast<std::uint32_t>(task_domain::little_cores)) cluster_queue = &queues.little_queue;
      if (chosen.domain == static_cast<std::uint32_t>(task_domain::big_cores)) cluster_queue = &queues.big_queue;
    } else if (big) {
      cluster_queue = &queues.big_queue;
    } else if (little) {
      cluster_queue = &queues.little_queue;
    }
    // A cluster without workers (one worker in all, on the little cores) leaves its work to the
    // shared queue, which every worker takes from.
    const std::size_t big_workers = g_cpu_num_big_exec_ctx;
    if ((cluster_queue == &queues.big_queue && big_workers == 0) ||
        (cluster_queue == &queues.little_queue && big_workers == g_cpu_num_exec_ctx)) {
      cluster_queue = &queues.shared_queue;
    }
    if (cluster_queue != nullptr) {
      cluster_queue->enqueue(t);
      queues.announce_entries(cluster_queue == &queues.big_queue ? takers::big_queue : takers::little_queue);
      return;
    }
  }
  if (domain == task_domain::zentrix) {
    queues.shared_queue.enqueue(t);
  } else if (s == nullptr) {
    tls::info* caller = tls::get_info();
    task_queue* claimer = nullptr;
    if (caller->kind == tls::thread_kind::main) {
      queues.push_on_main_deque(t);
      if (notify) queues.announce_main_deque_entries();
      return;
    } else if (caller->current_task != nullptr &&
               (claimer = task_queue_list::current_task_queue(caller->current_task)) != nullptr) {
      // The worker that claimed the caller's task is the one the calling thread drives.
      claimer->deque->push(t);
    } else {
      queues.shared_queue.enqueue(t);
    }
  } else {
    // A successor released at the end of a task that s's loop ran is the loop's next entry, newest
    // first as always (scheduler::keep_as_next_entry); the loop performs the wake step itself when
    // more remains queued. Waking a sleeper for the one entry its owner takes at once would only
    // move a serial chain of tasks from worker to worker. Anywhere else, inside a task body or a
    // wait, the thread may not come back to the deque for long: the entry is pushed and announced.
    if (s->takes_next_placed()) {
      s->keep_as_next_entry(t);
      return;
    }
    s->get_device_thread()->queue().deque->push(t);
  }
  if (notify) queues.announce_entries(takers::processor);
}

}  // namespace

void send_to_runtime(task* t, scheduler* s, bool notify, task_bundle_dispatch*) {
  // Between the launch and the queueing: a callback's exception would lose the task.
  log::fire_event_noexcept<krel::events::task_sent_to_runtime>(t);
  // A waiter's resume task: only a loop on the OS thread where the waiter is parked may run it.
  if (scheduler* const waiting = scheduler::waiter_of(*t)) {
    waiting->post_resume();
    return;
  }
  if (t->has_attribute(task_attr::blocking)) {
    // Shut-down takes the pool away before the queue set.
    auto* const pool = g_blocking_pool.load(std::memory_order_acquire);
    if (pool == nullptr) stop_not_running();
    pool->schedule(blocking_thread_adaptor(t));
    return;
  }
  task_queue_list& queues = queues_or_stop();
  const task_domain domain = s != nullptr ? s->get_device_thread()->get_domain() : task_domain::any_core;
  if (!t->has_alternatives()) {
    place(queues, t, t->attributes(), s, domain, notify);
    return;
  }
  // Every alternative is launched, and every extra reference taken, before the first copy is
  // queued: a worker may claim that copy at once, run it and free the alternatives.
  const std::vector<task*>& alternatives = *t->alternatives();
  std::vector<legacy::task_attrs> versions;
  versions.reserve(alternatives.size());
  for (task* alternative : alternatives) {
    alternative->set_launched(false);
    versions.push_back(alternative->attributes());
    t->ref();
  }
  const legacy::task_attrs own = t->attributes();
  for (legacy::task_attrs version : versions) place(queues, t, version, s, domain, notify);
  place(queues, t, own, s, domain, notify);
}

void send_to_runtime(task* t, std::size_t count) {
  task_queue_list& queues = queues_or_stop();
  queues.push_on_main_deque(t, count);
  queues.announce_main_deque_entries(count);
}

std::size_t get_load_on_current_thread() {
  task* running = current_task();
  task_queue* claimer = running != nullptr ? task_queue_list::current_task_queue(running) : nullptr;
  return claimer != nullptr ? claimer->deque->size() : 0;
}

void cancel_blocking_tasks(group* g) {
  blocking_pool* pool = g_blocking_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> walking(pool->mutex());
  for (blocking_pool::thread_type* thread : pool->threads()) {
    if (!thread->assigned()) continue;
    std::lock_guard<std::mutex> holding_job(thread->mutex());
    task* running = thread->job().held_task();
    if (running == nullptr) continue;
    // The group is read under the task's lock bit: finishing takes it out of the task under the
    // same bit and may then release it. A task of a meet below g is g's as well.
    const std::lock_guard<task_state> holding_task(running->state());
    if (group* own = running->get_group(); own == g || (own != nullptr && own->lies_below(g)))
      running->cancel_unlocked();
  }
}

}  // namespace krel::internal

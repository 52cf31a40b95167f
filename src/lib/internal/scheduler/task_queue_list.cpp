#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/events.hh>
#include <krel/internal/util/diagnostics.hh>

namespace krel::internal {

std::atomic<task_queue_list*> g_task_queue_list{nullptr};

task_queue_list::task_queue_list(std::size_t worker_count) : deques(worker_count), last_seen(worker_count, 0) {
  log::fire_event<krel::events::task_queue_set_built>(std::uint64_t{worker_count + 4}, steal_ids::shared_queue,
                                                      steal_ids::main_deque, steal_ids::first_worker_deque);
  for (std::unique_ptr<task_deque>& deque : deques) deque = std::make_unique<task_deque>();
}

std::uint64_t task_queue_list::take_queue_number() {
  if (next_queue_number >= deques.size())
    KREL_FATAL("queue number %llu is beyond the %zu worker deques",
               static_cast<unsigned long long>(next_queue_number), deques.size());
  return next_queue_number++;
}

void task_queue_list::push_on_main_deque(task* entry, std::size_t count) {
  std::lock_guard<std::mutex> one_pusher(m_main_deque_push_mutex);
  for (std::size_t i = 0; i < count; ++i) main_deque.push(entry);
}

void task_queue_list::announce_work() {
  std::uint64_t sleepers;
  {
    std::lock_guard<std::mutex> hold(mutex);
    ++notification_counter;
    sleepers = sleeper_count.load(std::memory_order_relaxed);
  }
  // After unlocking: a counted sleeper is already inside its wait, and a woken one does not find
  // the mutex still held.
  if (sleepers != 0) condition.notify_all();
}

void notify_all(std::size_t) {
  if (task_queue_list* queues = get_task_queue_list()) queues->announce_work();
}

}  // namespace krel::internal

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

// The wake step takes the mutex only when a worker sleeps, which gives the same guarantee as
// raising the counter under the mutex every time: the counter's increment and the sleeper's
// registration are sequentially consistent read-modify-writes, each followed by a sequentially
// consistent load of the other (a Dekker handshake). Either this step sees the sleeper counted,
// and then takes the mutex, which the sleeper holds from its comparison until its wait releases it,
// so the broadcast reaches it; or the sleeper's comparison sees the raised counter and it does not
// sleep.
void task_queue_list::announce_work() {
  notification_counter.fetch_add(1, std::memory_order_seq_cst);
  if (sleeper_count.load(std::memory_order_seq_cst) == 0) return;
  { const std::lock_guard<std::mutex> hold(mutex); }
  condition.notify_all();
}

void notify_all(std::size_t) {
  if (task_queue_list* queues = get_task_queue_list()) queues->announce_work();
}

}  // namespace krel::internal

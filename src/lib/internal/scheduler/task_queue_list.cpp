#include "lib/internal/scheduler/task_queue_list.hh"

#include "lib/internal/scheduler/task_queue.hh"

#include <krel/events.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/internal/util/diagnostics.hh>

#include <algorithm>

namespace krel::internal {

namespace {
// Sleepers are taken off the list under the mutex in batches of this many and woken after it.
constexpr std::size_t wake_batch = 16;
// How often hold_mutex tries the mutex before it blocks, with pauses that grow up to 64 hints.
constexpr int mutex_tries = 16;

// Orders what a producer published before it (an entry) before what it loads after it (the sleeper
// count), for the handshake of announce_entries. ThreadSanitizer does not model fences and says so;
// this one orders no access that it checks: entries pass through the queues' own release and
// acquire operations.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
void publication_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif
}  // namespace

std::atomic<task_queue_list*> g_task_queue_list{nullptr};

task_queue_list::task_queue_list(std::size_t worker_count)
    : deques(worker_count), last_seen(worker_count, 0), condition(worker_count) {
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
  const std::lock_guard<tts_spin_lock> one_pusher(m_main_deque_push_lock);
  for (std::size_t i = 0; i < count; ++i) main_deque.push(entry);
}

// The wake step takes the mutex only when a worker sleeps, which gives the same guarantee as
// raising the counter under the mutex every time: the counter's increment and the sleeper's
// registration are sequentially consistent read-modify-writes, each followed by a sequentially
// consistent load of the other (a Dekker handshake). Either this step sees the sleeper counted,
// and then takes the mutex, which the sleeper holds from its comparison until its wait releases it,
// so that the sleeper is listed when the step looks for one to wake; or the sleeper's comparison
// sees the raised counter and it does not sleep.
//
// One sleeper is woken per domain instead of every sleeper: the announced work is for whoever takes
// it first, and a woken worker passes over every queue it takes from before it may sleep again.
// While it is awake, no entry is left with every worker that could take it asleep; and a worker
// that takes an entry and leaves more behind, from its own deque or another queue, wakes the next
// (scheduler::loop, steal_from_another), so that a backlog brings in the workers it needs.
void task_queue_list::announce_work() {
  notification_counter.fetch_add(1, std::memory_order_seq_cst);
  if (sleeper_count.load(std::memory_order_seq_cst) == 0) return;
  for (task_domain d : {task_domain::any_core, task_domain::big_cores, task_domain::little_cores})
    wake_sleepers(domain_bit(d), 1);
}

void task_queue_list::announce_batch(std::size_t count) {
  notification_counter.fetch_add(1, std::memory_order_seq_cst);
  if (sleeper_count.load(std::memory_order_seq_cst) == 0) return;
  wake_sleepers(takers::processor, count);
}

// The same handshake without the counter: the fence orders the entry's publication before the loads
// of the lookout and sleeper counts, and a worker that counts itself as a sleeper looks at every
// queue it takes from, with sequentially consistent loads, before it waits (has_visible_work).
// Either this step sees the sleeper counted, or the sleeper sees the entry and does not sleep. This
// keeps the counter's line to the few wake steps that have no entry to show, such as notify_all.
//
// A lookout counted here is, by the same handshake, one that will see the entry: it looks at the
// queues while it spins, and once more at its sleep step, which comes after it stops being counted;
// one that leaves its spin for a waiter it resumes announces what it leaves visible
// (steal_from_another). Waking a sleeper as well would only make a second worker come for the one
// entry; a thief that leaves more behind wakes the next (steal_from_another).
void task_queue_list::announce_entries(domain_set takers, std::size_t count) {
  publication_fence();
  wake_for_entries(takers, count);
}

// The main thread places every task it launches on the main deque, and at many workers the fence
// above was half of its time for a task: it waits until the push's stores own lines that every
// thief reads. The push lock gives the same handshake without it. A sleep step takes the lock after
// it counted its worker as a sleeper and before it looks at the main deque, and a lookout takes it
// after it stopped being counted and before it looks at any queue again (spin_as_lookout); the
// lock's order puts each between two pushes. A push that takes the lock after the worker released
// it makes its loads below after the worker's count changed: it sees the sleeper and wakes it, and
// it no longer sees that lookout. A push that released the lock before the worker took it is seen
// by the worker: the sleeper does not sleep, and the lookout that this step saw counted (and for
// whose sake it woke nobody) passes over the queues before it may sleep. Only idle workers pay, once
// or twice per idle period.
void task_queue_list::announce_main_deque_entries(std::size_t count) { wake_for_entries(takers::processor, count); }

void task_queue_list::sync_with_main_deque_pushers() {
  const std::lock_guard<tts_spin_lock> between_two_pushes(m_main_deque_push_lock);
}

void task_queue_list::wake_for_entries(domain_set takers, std::size_t count) {
  if (count == 1 && takers == takers::processor && lookouts.load(std::memory_order_seq_cst) != 0) return;
  if (sleeper_count.load(std::memory_order_seq_cst) == 0) return;
  wake_sleepers(takers, count);
}

void task_queue_list::wake_worker(std::uint64_t k) {
  // As in announce_entries: what was posted for worker k is among what it looks at before it waits.
  publication_fence();
  if (sleeper_count.load(std::memory_order_seq_cst) == 0) return;
  std::unique_lock<std::mutex> hold = hold_mutex();
  const bool asleep = condition.take_slot(k);
  hold.unlock();
  if (asleep) condition.wake(k);
}

void task_queue_list::wake_sleepers(domain_set domains, std::size_t count) {
  while (count != 0) {
    std::size_t taken[wake_batch];
    std::size_t n = 0;
    {
      const std::unique_lock<std::mutex> hold = hold_mutex();
      for (; n < std::min(count, wake_batch); ++n) {
        taken[n] = condition.take_sleeper(domains);
        if (taken[n] == sleep_condition::none) break;
      }
    }
    for (std::size_t i = 0; i < n; ++i) condition.wake(taken[i]);
    if (n < wake_batch) return;
    count -= n;
  }
}

std::unique_lock<std::mutex> task_queue_list::hold_mutex() {
  for (int attempt = 0; attempt < mutex_tries; ++attempt) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    for (int i = 0; i < (1 << std::min(attempt, 6)); ++i) cpu_relax();
  }
  return std::unique_lock<std::mutex>(mutex);
}

bool task_queue_list::has_visible_work(const task_queue& mine, task_domain domain) const {
  const bool any = domain == task_domain::any_core;
  const bool big = any || domain == task_domain::big_cores;
  const bool little = any || domain == task_domain::little_cores;
  // The other device kinds take from no other queue.
  if (!big && !little) return false;
  for (std::uint64_t victim : mine.steal_order)
    if (!deque_of(victim).empty()) return true;
  if (big && !big_queue.empty()) return true;
  if (little && !little_queue.empty()) return true;
  return !shared_queue.empty();
}

std::size_t task_queue_list::queues_for_every_processor_showing_work(const task_queue& mine) const {
  std::size_t showing = shared_queue.empty() ? 0 : 1;
  for (std::uint64_t victim : mine.steal_order) showing += deque_of(victim).empty() ? 0 : 1;
  return showing;
}

// A batch of one is announced as a single placement is: a spinning lookout takes it, and a wake
// step that finds one wakes nobody (announce_entries), where waking a sleeper costs the caller a
// system call.
void notify_all(std::size_t count) {
  task_queue_list* const queues = get_task_queue_list();
  if (queues == nullptr) return;
  if (count == 1) {
    queues->announce_entries(takers::processor);
  } else {
    queues->announce_batch(count);
  }
}

}  // namespace krel::internal

#pragma once

// The task queue set: every queue that ready tasks wait in, and the state of the workers' sleep
// protocol. There is one per process, built by start-up and destroyed by shut-down:
//
//   task_queue_list* queues = krel::internal::get_task_queue_list();
//   queues->shared_queue.enqueue(task);
//   queues->announce_entries(takers::processor);  // wakes a sleeping worker that takes it
//
// Queue entries are 8-byte words: a task pointer, or a work token of the restricted loop executor
// (a value from 1 to 1024). The queues neither add nor drop task references.
//
// Steal ids name the queues in the workers' steal orders and in the task-stolen event:
// 0 the shared queue, 1 the big queue, 2 the little queue, 4 the main deque, 5 + k the deque of
// queue number k. No queue has id 3.

#include <krel/internal/scheduler/placement.hh>
#include <krel/internal/scheduler/task_domain.hh>
#include <krel/internal/synchronization/tts_spin_lock.hh>

#include "lib/internal/scheduler/chase_lev_deque.hh"
#include "lib/internal/scheduler/lfq.hh"
#include "lib/internal/scheduler/sleep_condition.hh"
#include "lib/internal/util/cache_line.hh"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::internal {

class scheduler;
class task;
struct task_queue;

using task_deque = chase_lev_deque<task*, true>;
using task_lfq = lfq::lfq<task*>;

// The domains whose workers take entries of a queue: every processor worker steals from the deques
// and takes from the shared queue; the big and little queues serve their cluster and any-core
// workers.
namespace takers {
constexpr domain_set processor =
    domain_bit(task_domain::any_core) | domain_bit(task_domain::big_cores) | domain_bit(task_domain::little_cores);
constexpr domain_set big_queue = domain_bit(task_domain::any_core) | domain_bit(task_domain::big_cores);
constexpr domain_set little_queue = domain_bit(task_domain::any_core) | domain_bit(task_domain::little_cores);
}  // namespace takers

namespace steal_ids {
constexpr std::uint64_t shared_queue = 0;
constexpr std::uint64_t big_queue = 1;
constexpr std::uint64_t little_queue = 2;
constexpr std::uint64_t main_deque = 4;
constexpr std::uint64_t first_worker_deque = 5;
}  // namespace steal_ids

class task_queue_list {
 public:
  // The set for worker_count execution contexts: the main deque, the three lock-free queues, the
  // deque vector and the last-seen values (worker_count elements each, all zero), then the worker
  // deques, in that order.
  explicit task_queue_list(std::size_t worker_count);

  task_queue_list(const task_queue_list&) = delete;
  task_queue_list& operator=(const task_queue_list&) = delete;

  // The next worker's queue number: 0 for the first worker made, then 1, 2, ... Start-up makes the
  // workers one after another on one thread.
  std::uint64_t take_queue_number();

  // The main deque for steal id 4, the deque of queue number k for steal id 5 + k.
  task_deque& deque_of(std::uint64_t deque_steal_id) {
    assert(deque_steal_id >= steal_ids::main_deque && "steal ids below 4 name lock-free queues, not deques");
    if (deque_steal_id == steal_ids::main_deque) return main_deque;
    return *deques[deque_steal_id - steal_ids::first_worker_deque];
  }
  const task_deque& deque_of(std::uint64_t deque_steal_id) const {
    return const_cast<task_queue_list*>(this)->deque_of(deque_steal_id);
  }

  // Any thread: pushes the entry count times on the main deque. The deque takes one pusher at a
  // time, so pushes from different threads (the main thread, the loop executor's token posts from
  // anywhere) take a lock of their own. No wake step: announce_main_deque_entries follows.
  void push_on_main_deque(task* entry, std::size_t count = 1);

  // The wake step, after work has been made visible anywhere: raises the notification counter and,
  // when workers sleep, wakes one sleeper of each processor domain.
  void announce_work();
  // The wake step after `count` entries were placed without one (notify_all): raises the counter
  // and wakes up to `count` sleepers. Such entries lie only where every processor worker takes
  // from: placement announces the big, little and yield placements itself.
  void announce_batch(std::size_t count);
  // The wake step for `count` entries that have been made visible where the workers of `takers`
  // take them: wakes up to `count` of them that sleep. The counter is not raised; a worker about to
  // sleep looks at the queues once more instead (steal_from_another). A single entry that every
  // processor worker takes wakes nobody while a lookout spins.
  void announce_entries(domain_set takers, std::size_t count = 1);
  // The same for `count` entries that the caller has pushed on the main deque, without the fence:
  // the push lock carries the handshake instead (sync_with_main_deque_pushers).
  void announce_main_deque_entries(std::size_t count = 1);
  // A processor worker's sleep step, once it is counted as a sleeper and before it looks at the
  // main deque, and a lookout once it is no longer counted: takes the push lock once, so that every
  // push either happened before and is seen, or comes after and its wake step sees the new count.
  void sync_with_main_deque_pushers();
  // Any thread, after making visible what worker k alone takes (a waiter's resume, which the loop
  // looks at in its stealing pass and before it sleeps: scheduler_loop_predicate): wakes worker k,
  // and only k, if it sleeps.
  void wake_worker(std::uint64_t k);

  // A worker whose own deque is empty: takes an entry from another queue into `entry`
  // and returns nonzero, or returns 0 once the loop has stopped (`loop.running()` false) or the
  // runtime has (`loop()` false). Between passes that find nothing it sleeps until the next wake
  // step. Defined in stealing.hh.
  template <typename Loop>
  std::uint64_t steal_from_another(const Loop& loop, task_queue& mine, task*& entry, task_domain domain);

  // The queue record of the worker that the scheduler serves, or that claimed the task; null for
  // a null scheduler or an unclaimed task.
  static task_queue* current_task_queue(scheduler* s);
  static task_queue* current_task_queue(task* t);

  // Pushed by whoever holds the main push lock (push_on_main_deque), popped by nobody, stolen from
  // by every worker.
  task_deque main_deque;
  // Tasks that any processor worker may run: yield tasks, tasks of other device kinds, tasks placed
  // by threads without a scheduler. Each lock-free queue makes its first ring at its first entry.
  task_lfq shared_queue{lfq::first_ring_on_demand};
  task_lfq big_queue{lfq::first_ring_on_demand};
  task_lfq little_queue{lfq::first_ring_on_demand};
  // Element k is the deque of queue number k, owned by the worker with that number. Fixed after
  // construction.
  std::vector<std::unique_ptr<task_deque>> deques;
  // Only start-up's thread reads and writes it.
  std::uint64_t next_queue_number = 0;

  // The sleep protocol: a worker sleeps only while the counter equals its last-seen value (element
  // k belongs to queue number k) and no queue it takes from shows an entry. Wake steps raise the
  // counter without the mutex; the sleep step reads it under the mutex. A line of its own: every
  // announce_work and announce_batch writes it.
  alignas(cache_line_size) std::atomic<std::uint64_t> notification_counter{0};
  // Changed under the mutex by sleeping workers; read without it by wake steps (sequentially
  // consistent, see announce_work) and by the busyness query (relaxed: a snapshot). Apart from the
  // counter: every wake step reads it, few write it.
  alignas(cache_line_size) std::atomic<std::uint64_t> sleeper_count{0};
  // The processor workers that spin as lookouts (steal_from_another): raised and lowered by them,
  // sequentially consistent; read by wake steps. On the sleeper count's line: idle workers write
  // both, and a wake step reads both.
  std::atomic<std::uint64_t> lookouts{0};
  // Read and written only under the mutex.
  alignas(cache_line_size) std::vector<std::uint64_t> last_seen;
  // Nothing else is locked while it is held.
  std::mutex mutex;
  sleep_condition condition;

 private:
  // Whether a queue that a worker of the domain takes from shows an entry: the other deques, and
  // the lock-free queues of its domain. Reads only, each sequentially consistent, so that a worker
  // that has counted itself as a sleeper and then finds nothing here cannot miss an entry whose
  // wake step found no sleeper (announce_entries).
  bool has_visible_work(const task_queue& mine, task_domain domain) const;
  // How many of the queues that every processor worker takes from (the other deques and the shared
  // queue) show an entry, by the same loads: those whose single entries' wake steps may have left
  // the sleepers alone for a lookout.
  std::size_t queues_for_every_processor_showing_work(const task_queue& mine) const;
  // Spins, re-reading the queues with pauses that double up to `max_pauses` spin-wait hints, until
  // one of them shows an entry (true), the loop stops or the time `give_up` has come (false).
  // Defined in stealing.hh.
  template <typename Loop>
  bool spin_for_work(const Loop& loop, const task_queue& mine, task_domain domain,
                     std::chrono::steady_clock::time_point give_up, unsigned max_pauses) const;
  // The same as one of the lookouts, if fewer spin than the lookout count; false at once otherwise.
  template <typename Loop>
  bool spin_as_lookout(const Loop& loop, const task_queue& mine, task_domain domain,
                       std::chrono::steady_clock::time_point give_up);
  // The wake step's second half, once the entries are known to be published before the loads of
  // the lookout and sleeper counts.
  void wake_for_entries(domain_set takers, std::size_t count);
  // Wakes up to `count` sleepers whose domain is in `domains`, when any worker sleeps.
  void wake_sleepers(domain_set domains, std::size_t count);
  // Takes the mutex, trying for a little while before it blocks: the sleep and wake steps hold it
  // for a few dozen instructions, and a thread that blocks on it makes its holder's release a
  // system call as well.
  std::unique_lock<std::mutex> hold_mutex();

  // Serialises the pushes on the main deque; taken last, nothing else is taken while it is held
  // (the sleep step holds the set's mutex when it takes it). A byte that the pusher releases with a
  // plain store: the main thread takes it for every task it places, almost always uncontended, and
  // a std::mutex's release is one more full barrier per task, which waits for the push's stores to
  // reach the lines that thieves read.
  alignas(cache_line_size) tts_spin_lock m_main_deque_push_lock;
};

// The process-wide set: stored by start-up once it is built, cleared by shut-down before it is
// destroyed; read by every placement and worker.
extern std::atomic<task_queue_list*> g_task_queue_list;

// The process-wide set, or null outside start-up and shut-down.
inline task_queue_list* get_task_queue_list() { return g_task_queue_list.load(std::memory_order_acquire); }


}  // namespace krel::internal

#pragma once

// Work stealing and the workers' sleep protocol.
//
// Each worker visits the main deque and the other workers' deques in an order shuffled once, when
// the worker is made, with its own victim generator (the Park-Miller generator, seeded from the
// process-wide seed source); a pass starts at the victim of the last successful deque steal. After
// the deques come the big queue (any-core and big-core workers), the little queue (any-core and
// little-core workers) and the shared queue.
//
// Before and after the queues, a worker looks at its device thread's inbox of resumed waiters,
// which it alone takes (Loop::resume_waiter); the inbox counts as work for the spin and the sleep
// step too (Loop::resume_posted), and a post from another thread wakes this worker alone
// (wake_worker).
//
// A pass that finds nothing is followed by a spin that re-reads the queues, and then by the sleep
// step: under the set's mutex, the worker sleeps on the set's condition only when the notification
// counter still equals the value it recorded at its previous sleep step, that is when no wake step
// that raises it (announce_work, announce_batch) has happened since, and when, counted as a sleeper, it finds every queue it takes
// from empty; it records the counter in any case. A wake step raises the counter, or makes its
// entry visible, before it looks for sleepers, so no wake-up is lost: a wake step before the
// comparison makes it fail or shows its entry, one after it finds the worker counted and asleep
// (announce_work, announce_entries and announce_main_deque_entries say why this holds although a
// wake step takes the mutex only when somebody sleeps). A wake step wakes one sleeper that can take
// its work, not all of them, and a thief that leaves more behind wakes the next.
//
// The spin stands between a pass and the sleep step, where the worker would otherwise sleep at
// once: work that arrives within its time is taken without a sleep and a wake, which cost a system
// call each and, when a serial chain of tasks moves from worker to worker, most of the chain's
// time. Every idle worker spins briefly; one of them (the lookout) spins longer, so that work which
// comes to an idle pool finds one awake, while the others sleep and burn nothing. The spin only
// reads, with pauses that grow, so the queues' owners and producers keep their lines; it changes
// nothing of what a pass takes, in which order, or of when the sleep step lets a worker sleep.

#include "lib/internal/scheduler/task_queue.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/events.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/internal/util/random.hh>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace krel::internal {

inline bool is_processor_domain(task_domain d) {
  return d == task_domain::any_core || d == task_domain::big_cores || d == task_domain::little_cores;
}

// The steal order of queue number k of n: the ids 4, 5, 6, ... without k + 5, n of them, shuffled
// from the end (Fisher-Yates) with the generator, whose state advances once per swap.
inline std::vector<std::uint64_t> make_steal_order(std::uint64_t k, std::uint64_t n, std::uint64_t& generator) {
  std::vector<std::uint64_t> order;
  order.reserve(n);
  for (std::uint64_t id = steal_ids::main_deque; order.size() < n; ++id)
    if (id != steal_ids::first_worker_deque + k) order.push_back(id);
  for (std::uint64_t i = n - 1; i >= 1 && n > 1; --i) {
    generator = park_miller::next(generator);
    std::swap(order[i], order[generator % (i + 1)]);
  }
  return order;
}

// The record of the next worker of the set: its queue number, a generator seeded from the seed
// source and its steal order.
inline task_queue* make_task_queue(task_queue_list& queues, random_seed& seeds) {
  const std::uint64_t k = queues.take_queue_number();
  std::uint64_t generator = park_miller::state_from(seeds.draw());
  std::vector<std::uint64_t> order = make_steal_order(k, queues.deques.size(), generator);
  return new task_queue(queues, k, generator, std::move(order));
}

// How long every idle worker spins before the sleep step, counted from the pass that first found
// nothing: long enough to take the next task of a producer that pauses briefly.
constexpr std::chrono::microseconds short_spin_time{10};
// How long, in all, the first idle worker spins, up to `lookout_count` of them at a time (the
// lookouts): long enough that work which arrives at an idle pool after a short pause finds a worker
// awake. Only the lookouts burn processor time for longer; the measured balance between the
// latency of such work and the processor time of an idle pool.
constexpr std::chrono::microseconds long_spin_time{150};
constexpr std::uint64_t lookout_count = 1;

// The longest pause, in spin-wait hints, between two looks of a spinning worker (a few
// microseconds): idle workers that look less often leave the producers' lines alone. A lookout,
// alone in its spin, looks more often, since it is there for the latency of the next entry.
constexpr unsigned max_idle_pauses = 128;
constexpr unsigned max_lookout_pauses = 16;

template <typename Loop>
bool task_queue_list::spin_for_work(const Loop& loop, const task_queue& mine, task_domain domain,
                                    std::chrono::steady_clock::time_point give_up, unsigned max_pauses) const {
  for (unsigned pauses = 1;; pauses = pauses < max_pauses ? 2 * pauses : pauses) {
    if (has_visible_work(mine, domain) || loop.resume_posted()) return true;
    if (!loop.running()) return false;
    for (unsigned i = 0; i < pauses; ++i) cpu_relax();
    if (std::chrono::steady_clock::now() >= give_up) return false;
  }
}

// A lookout is counted while it spins, so that a wake step for an entry that every processor
// worker takes can leave the sleepers alone (announce_entries); it stops being counted before its
// sleep step, where it looks at the queues once more. A push on the main deque whose wake step saw
// it counted (a worker that found another lookout there is counted too, for a moment) has no fence
// that would let it see that push afterwards: it takes the push lock once it stops being counted,
// with the sleep step's argument (announce_main_deque_entries).
template <typename Loop>
bool task_queue_list::spin_as_lookout(const Loop& loop, const task_queue& mine, task_domain domain,
                                      std::chrono::steady_clock::time_point give_up) {
  const bool first = lookouts.fetch_add(1, std::memory_order_seq_cst) < lookout_count;
  const bool found = first && spin_for_work(loop, mine, domain, give_up, max_lookout_pauses);
  lookouts.fetch_sub(1, std::memory_order_seq_cst);
  sync_with_main_deque_pushers();
  return found;
}

template <typename Loop>
std::uint64_t task_queue_list::steal_from_another(const Loop& loop, task_queue& mine, task*& entry,
                                                  task_domain domain) {
  // The order never changes after the worker was made: it is read in place.
  const std::vector<std::uint64_t>& order = mine.steal_order;
  const std::uint64_t count = order.size();
  const std::uint64_t resume_at = mine.resume_position;
  const std::uint64_t k = mine.queue_number();
  const bool processor = is_processor_domain(domain);
  const bool takes_big = domain == task_domain::any_core || domain == task_domain::big_cores;
  const bool takes_little = domain == task_domain::any_core || domain == task_domain::little_cores;

  auto taken = [&entry](task* found, std::uint64_t victim) {
    entry = found;
    log::fire_event_noexcept<krel::events::task_stolen>(reinterpret_cast<std::uintptr_t>(found), victim);
    return true;
  };
  // A thief that leaves more behind wakes another worker, unless a lookout spins: wake steps for
  // single entries may have woken nobody while one did (announce_entries), and that lookout has
  // just become this thief. Those entries may lie in several queues (producers on different
  // threads), and this thief leaves behind all but the one it takes: when it has been counted as a
  // lookout in this call (also when its spin ended just as they came, and it took one after its
  // sleep step), it wakes a worker for each queue that still shows one, not only for its victim.
  bool was_lookout = false;
  auto leave_more = [&](bool more, domain_set takers) {
    if (was_lookout) {
      if (const std::size_t showing = queues_for_every_processor_showing_work(mine))
        announce_entries(takers::processor, showing);
      if (takers == takers::processor) return;
    }
    if (more) announce_entries(takers);
  };
  // One pass over the queues, in the order above.
  auto pass = [&]() {
    if (processor) {
      for (std::uint64_t position = resume_at; position < resume_at + count; ++position) {
        const std::uint64_t i = position % count;
        task_deque& victim = deque_of(order[i]);
        if (task* found = victim.steal()) {
          mine.resume_position = i;
          leave_more(!victim.empty(), takers::processor);
          return taken(found, order[i]);
        }
      }
    }
    if (takes_big) {
      if (task* found = big_queue.dequeue()) {
        leave_more(!big_queue.empty(), takers::big_queue);
        return taken(found, steal_ids::big_queue);
      }
    }
    if (takes_little) {
      if (task* found = little_queue.dequeue()) {
        leave_more(!little_queue.empty(), takers::little_queue);
        return taken(found, steal_ids::little_queue);
      }
    }
    if (processor) {
      if (task* found = shared_queue.dequeue()) {
        leave_more(!shared_queue.empty(), takers::processor);
        return taken(found, steal_ids::shared_queue);
      }
    }
    return false;
  };

  if (!loop.running()) return 0;
  // When this idle period began: work that shows up and is taken by another worker first does not
  // make the spin longer.
  std::chrono::steady_clock::time_point idle_since{};
  bool idle = false;
  for (;;) {
    if (!loop()) return 0;
    // A waiter resumed from the device thread's inbox ends the loop: task waits before any queue,
    // yields and futex wake-ups once every queue was found empty.
    if (loop.resume_waiter(false)) {
      // A worker that has spun since its last pass may have been the lookout for whose sake wake
      // steps left the sleepers alone (announce_entries). It goes on with the resumed waiter's
      // task instead of those entries, so it hands them on.
      if (idle && processor && has_visible_work(mine, domain)) announce_entries(takers::processor, 1);
      return 0;
    }
    if (pass()) return 1;
    if (loop.resume_waiter(true)) return 0;
    if (!idle) {
      idle = true;
      idle_since = std::chrono::steady_clock::now();
    }
    if (spin_for_work(loop, mine, domain, idle_since + short_spin_time, max_idle_pauses)) continue;
    if (processor) {
      const bool found = spin_as_lookout(loop, mine, domain, idle_since + long_spin_time);
      was_lookout = true;
      if (found) continue;
    }
    if (!loop.running()) return 0;
    idle = false;

    {
      std::unique_lock<std::mutex> hold = hold_mutex();
      if (loop.running() && loop()) {
        std::uint64_t& seen = last_seen[k];
        if (seen == notification_counter.load(std::memory_order_seq_cst)) {
          // Counted, then compared once more and the queues looked at, for the wake steps'
          // handshakes (announce_work, announce_entries, announce_main_deque_entries).
          sleeper_count.fetch_add(1, std::memory_order_seq_cst);
          if (processor) sync_with_main_deque_pushers();
          if (seen == notification_counter.load(std::memory_order_seq_cst) && !has_visible_work(mine, domain) &&
              !loop.resume_posted())
            condition.wait_in_slot(hold, k, domain);
          sleeper_count.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = notification_counter.load(std::memory_order_relaxed);
      }
    }
    if (!loop.running()) return 0;
  }
}

}  // namespace krel::internal

#pragma once

// Work stealing and the workers' sleep protocol.
//
// Each worker visits the main deque and the other workers' deques in an order shuffled once, when
// the worker is made, with its own victim generator (the Park-Miller generator, seeded from the
// process-wide seed source); a pass starts at the victim of the last successful deque steal. After
// the deques come the big queue (any-core and big-core workers), the little queue (any-core and
// little-core workers) and the shared queue.
//
// A pass that finds nothing is followed by the sleep step: under the set's mutex, the worker sleeps
// on the set's condition only when the notification counter still equals the value it recorded at
// its previous sleep step, that is when no wake step has happened since, and records the counter in
// any case. A wake step raises the counter after its work was made visible, and broadcasts when
// anyone sleeps, so no wake-up is lost: a wake step before the comparison makes it fail, one after
// it finds the worker counted and waiting (announce_work says why this holds although the wake step
// takes the mutex only when somebody sleeps). There is no timed wait and no spinning between passes.

#include "lib/internal/scheduler/task_queue.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/events.hh>
#include <krel/internal/util/random.hh>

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

template <typename Loop>
std::uint64_t task_queue_list::steal_from_another(const Loop& loop, task_queue& mine, task*& entry,
                                                  task_domain domain) {
  // The order never changes after the worker was made: it is read in place.
  const std::vector<std::uint64_t>& order = mine.steal_order;
  const std::uint64_t count = order.size();
  const std::uint64_t resume_at = mine.resume_position;
  const bool processor = is_processor_domain(domain);
  const bool takes_big = domain == task_domain::any_core || domain == task_domain::big_cores;
  const bool takes_little = domain == task_domain::any_core || domain == task_domain::little_cores;

  auto taken = [&entry](task* found, std::uint64_t victim) {
    entry = found;
    log::fire_event_noexcept<krel::events::task_stolen>(reinterpret_cast<std::uintptr_t>(found), victim);
    return std::uint64_t{1};
  };

  if (!loop.running()) return 0;
  for (;;) {
    if (!loop()) return 0;
    // A waiter resumed from the device thread's inbox ends the loop.
    if (loop.resume_waiter(false)) return 0;
    if (processor) {
      for (std::uint64_t position = resume_at; position < resume_at + count; ++position) {
        const std::uint64_t i = position % count;
        if (task* found = deque_of(order[i]).steal()) {
          mine.resume_position = i;
          return taken(found, order[i]);
        }
      }
    }
    if (takes_big)
      if (task* found = big_queue.dequeue()) return taken(found, steal_ids::big_queue);
    if (takes_little)
      if (task* found = little_queue.dequeue()) return taken(found, steal_ids::little_queue);
    if (processor)
      if (task* found = shared_queue.dequeue()) return taken(found, steal_ids::shared_queue);
    if (loop.resume_waiter(true)) return 0;

    {
      std::unique_lock<std::mutex> hold(mutex);
      if (loop.running() && loop()) {
        std::uint64_t& seen = last_seen[mine.steal_id - steal_ids::first_worker_deque];
        if (seen == notification_counter.load(std::memory_order_seq_cst)) {
          // Counted, then compared once more, for the wake step's handshake (announce_work).
          sleeper_count.fetch_add(1, std::memory_order_seq_cst);
          if (seen == notification_counter.load(std::memory_order_seq_cst)) condition.wait(hold);
          sleeper_count.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = notification_counter.load(std::memory_order_relaxed);
      }
    }
    if (!loop.running()) return 0;
  }
}

}  // namespace krel::internal

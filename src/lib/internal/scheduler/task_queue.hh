#pragma once

// One worker's view of the task queue set: its own deque, the order in which it visits the other
// deques when it steals, and where its next stealing pass begins. Made with the worker's device
// thread, after the worker has taken its queue number:
//
//   std::uint64_t k = queues.take_queue_number();
//   auto* mine = new task_queue(queues, k, generator_state, std::move(steal_order));
//   mine->deque->push(task);

#include "lib/internal/scheduler/task_queue_list.hh"

#include <cstdint>
#include <utility>
#include <vector>

namespace krel::internal {

// Read and written by whichever thread drives the worker (one at a time); the set's deques are
// shared, this record is not.
struct task_queue {
  // victim_generator: the state of the worker's victim generator, never 0; order: the steal ids of
  // the main deque and of every other worker's deque, in the worker's order.
  task_queue(task_queue_list& queues, std::uint64_t queue_number, std::uint64_t victim_generator,
             std::vector<std::uint64_t> order)
      : deque(&queues.deque_of(steal_ids::first_worker_deque + queue_number)),
        list(&queues),
        steal_id(steal_ids::first_worker_deque + queue_number),
        generator_state(victim_generator),
        steal_order(std::move(order)) {}

  // The worker's queue number: its deque's, its inbox's and its sleep slot's index in the set.
  std::uint64_t queue_number() const { return steal_id - steal_ids::first_worker_deque; }

  task_deque* deque;
  task_queue_list* list;
  // The worker's queue number plus 5.
  std::uint64_t steal_id;
  std::uint64_t generator_state;
  std::vector<std::uint64_t> steal_order;
  // The index into steal_order at which the next stealing pass begins.
  std::uint64_t resume_position = 0;
};

}  // namespace krel::internal

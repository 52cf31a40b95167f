#pragma once

// The records that event callbacks receive: one structure per event id, built on the firing
// thread's stack for the duration of the firing. Pointers in a record identify the object the step
// concerns; they are not references, so a callback must not keep them past its return.
//
//   krel::events::add_callback<krel::events::task_reffed>([](const krel::events::task_reffed& step) {
//     std::printf("task %p now has %u references\n", static_cast<const void*>(step.reffed_task),
//                 step.new_count);
//   });
//
// Registration and firing are in <krel/events.hh>.

#include <krel/internal/util/cxx17.hh>

#include <cstddef>
#include <cstdint>

namespace krel {

namespace internal {
class task;
class group;
}  // namespace internal

namespace events {

// Ids 0 to 3, 13, 16, 19, 22 and 35 to 38 exist in the table but never fire.
enum class event_id : std::uint32_t {
  buffers_acquired = 4,
  group_canceled = 5,
  group_created = 6,
  group_destroyed = 7,
  group_reffed = 8,
  group_unreffed = 9,
  group_wait_returned = 10,
  task_joined_unlaunched_cache = 11,
  object_ref_count_changed = 12,
  runtime_disabled = 14,
  runtime_enabled = 15,
  new_dependency = 17,
  task_cleanup = 18,
  task_created = 20,
  task_destroyed = 21,
  execution_begins = 23,
  task_finished = 24,
  task_queue_set_built = 25,
  task_reffed = 26,
  task_sent_to_runtime = 27,
  task_stolen = 28,
  task_unreffed = 29,
  task_wait = 30,
  wait_done_inline = 31,
  trigger_task_scheduled = 32,
  tree_pool_new_slab = 33,
  tree_pool_node_taken = 34,
};

// The number of slots of the event table (ids 0 to 38).
constexpr std::size_t event_count = 39;

// A pipeline launch task acquired its buffers.
struct buffers_acquired {
  static constexpr event_id id = event_id::buffers_acquired;
};

// Fired once per group, by the cancel call that set its canceled bit.
struct group_canceled {
  static constexpr event_id id = event_id::group_canceled;
  const internal::group* canceled_group;
  bool canceled;  // always true
};

struct group_created {
  static constexpr event_id id = event_id::group_created;
  const internal::group* created_group;
};

struct group_destroyed {
  static constexpr event_id id = event_id::group_destroyed;
  const internal::group* destroyed_group;
};

struct group_reffed {
  static constexpr event_id id = event_id::group_reffed;
  const internal::group* reffed_group;
  std::uint32_t new_count;  // the reference count after the increment
};

struct group_unreffed {
  static constexpr event_id id = event_id::group_unreffed;
  const internal::group* unreffed_group;
  std::uint32_t new_count;  // the reference count after the decrement
};

// Not fired when the group was empty at the wait.
struct group_wait_returned {
  static constexpr event_id id = event_id::group_wait_returned;
  const internal::group* waited_group;
};

struct task_joined_unlaunched_cache {
  static constexpr event_id id = event_id::task_joined_unlaunched_cache;
  const internal::task* cached_task;
};

// The reference count of a loop strategy, a pipeline skeleton or a pipeline instance went up or down.
struct object_ref_count_changed {
  static constexpr event_id id = event_id::object_ref_count_changed;
  const void* object;
  std::uint32_t new_count;
};

// Shut-down, after the workers have stopped.
struct runtime_disabled {
  static constexpr event_id id = event_id::runtime_disabled;
};

// Start-up, before task memory is set up.
struct runtime_enabled {
  static constexpr event_id id = event_id::runtime_enabled;
  std::size_t cpu_exec_contexts;
};

struct new_dependency {
  static constexpr event_id id = event_id::new_dependency;
  const internal::task* predecessor;
  const internal::task* successor;
};

// Fired while the task's lock is held.
struct task_cleanup {
  static constexpr event_id id = event_id::task_cleanup;
  const internal::task* cleaned_task;
  bool canceled;
  bool was_in_unlaunched_cache;
};

struct task_created {
  static constexpr event_id id = event_id::task_created;
  const internal::task* created_task;
};

struct task_destroyed {
  static constexpr event_id id = event_id::task_destroyed;
  const internal::task* destroyed_task;
};

struct execution_begins {
  static constexpr event_id id = event_id::execution_begins;
  const internal::task* started_task;
  bool gpu;
  bool blocking;
  bool no_scheduler;  // the task runs without an owner scheduler
  // The owner scheduler's device thread; 0 unless the task runs on a scheduler and is neither a GPU
  // nor a blocking task.
  std::uint16_t device_thread_id;
};

struct task_finished {
  static constexpr event_id id = event_id::task_finished;
  const internal::task* finished_task;
};

// Start-up, once the queues exist.
struct task_queue_set_built {
  static constexpr event_id id = event_id::task_queue_set_built;
  std::uint64_t queue_count;  // the CPU execution contexts + 4
  std::uint64_t shared_queue_steal_id;
  std::uint64_t main_deque_steal_id;
  std::uint64_t first_worker_deque_steal_id;
};

struct task_reffed {
  static constexpr event_id id = event_id::task_reffed;
  const internal::task* reffed_task;
  std::uint32_t new_count;  // the reference count after the increment
};

struct task_sent_to_runtime {
  static constexpr event_id id = event_id::task_sent_to_runtime;
  const internal::task* sent_task;
};

struct task_stolen {
  static constexpr event_id id = event_id::task_stolen;
  std::uint64_t entry;  // the queue word taken: a task pointer or a loop's work token
  std::uint64_t victim_steal_id;
};

struct task_unreffed {
  static constexpr event_id id = event_id::task_unreffed;
  const internal::task* unreffed_task;
  std::uint32_t new_count;  // the reference count after the decrement
};

struct task_wait {
  static constexpr event_id id = event_id::task_wait;
  const internal::task* awaited_task;
  bool will_wait;  // false when the task had already finished
};

struct wait_done_inline {
  static constexpr event_id id = event_id::wait_done_inline;
  const internal::task* inlined_task;
};

struct trigger_task_scheduled {
  static constexpr event_id id = event_id::trigger_task_scheduled;
  const internal::task* trigger_task;
};

// The work-stealing tree's node pool took a new slab.
struct tree_pool_new_slab {
  static constexpr event_id id = event_id::tree_pool_new_slab;
};

// A node was taken from the work-stealing tree's node pool.
struct tree_pool_node_taken {
  static constexpr event_id id = event_id::tree_pool_node_taken;
};

// The records are shared between the library and the programs that read them.
static_assert(sizeof(task_reffed) == 16 && sizeof(group_reffed) == 16 && sizeof(object_ref_count_changed) == 16,
              "pointer, then a 32-bit count");
static_assert(sizeof(execution_begins) == 16 && offsetof(execution_begins, device_thread_id) == 12,
              "pointer, three flags, then a 16-bit id");
static_assert(sizeof(task_queue_set_built) == 32 && sizeof(task_stolen) == 16, "64-bit words");
static_assert(sizeof(task_cleanup) == 16 && offsetof(task_cleanup, was_in_unlaunched_cache) == 9,
              "pointer, then two flags");

}  // namespace events
}  // namespace krel

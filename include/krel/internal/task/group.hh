#pragma once

// Groups gather tasks so that they can be waited for and canceled as a whole. A group counts the
// tasks that belong to it; waiting is done on a trigger task that the thread which brings the count
// back to zero finishes.
//
//   group* g = group_factory::create_leaf();     // count 0: hold it with krel_shared_ptr
//   t->launch_legacy(g, nullptr, true);          // t joins g, then runs
//   g->wait();                                    // until g is empty; rethrows what g collected
//   g->cancel();                                  // the tasks not started yet will not run

#include <krel/internal/task/exception_state.hh>
#include <krel/internal/task/group_misc.hh>
#include <krel/internal/task/handles.hh>
#include <krel/internal/task/runtime_step.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/ref_counted_object.hh>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace krel::internal {

class group;
class task;
template <typename T>
class krel_shared_ptr;

namespace group_misc {
// Whether the caller already holds the lattice mutex.
enum class lattice_lock_policy : std::uint32_t { take_lock = 0, lock_held = 1 };
class lattice_node;
struct lattice;
}  // namespace group_misc

// "group reffed" fires in the form that lets a callback's exception pass for the application's own
// references, and in the fatal-stop form for the runtime's holders (ref_noexcept); "group
// unreffed" always in the fatal-stop form, as releases may run in destructors and under locks.
struct KREL_API group_refcount_logger {
  static void reffed(group* g, std::uint32_t count);
  static void reffed_noexcept(group* g, std::uint32_t count) noexcept;
  static void unreffed(group* g, std::uint32_t count);
};

struct KREL_API group_release_manager {
  static void release(group* g);
};

class KREL_API group : public ref_counted_object<group, group_refcount_logger, group_release_manager> {
 public:
  static constexpr std::uint64_t id_mask = 0x07FFFFFFFFFFFFFFull;
  static constexpr std::uint64_t pfor_bit = 1ull << 59;
  static constexpr std::uint64_t leaf_bit = 1ull << 60;
  static constexpr std::uint64_t lock_bit = 1ull << 62;
  static constexpr std::uint64_t canceled_bit = 1ull << 63;

  group(std::uint64_t id, std::uint64_t kind_bits);
  // For a group made inside a runtime step (a meet, under the lattice mutex).
  group(std::uint64_t id, std::uint64_t kind_bits, within_runtime_step_t);
  virtual std::string get_name() const;
  virtual ~group();

  group(const group&) = delete;
  group& operator=(const group&) = delete;

  // The public view of this group; its address is the group's krel::group*.
  krel::group* self() { return &m_self; }
  std::uint64_t get_id() const { return m_state.load() & id_mask; }
  bool is_leaf() const { return (m_state.load() & leaf_bit) != 0; }
  bool is_pfor() const { return (m_state.load() & pfor_bit) != 0; }

  // A leaf's references are counted as usual; a meet's last one is dropped under the lattice mutex.
  void unref();

  // The node of a group that took part in an intersection, or null; a leaf gets one at its first
  // intersection (under the lattice mutex), a meet has one from the start.
  group_misc::lattice_node* lattice_node() const { return m_lattice_node.load(std::memory_order_acquire); }
  // Whether this group lies below `above`: both have nodes and above's ids are all in this one's.
  bool lies_below(const group* above) const;
  bool has_canceled_bit() const { return (m_state.load() & canceled_bit) != 0; }
  std::uint64_t task_count() const { return m_task_counter.load(std::memory_order_acquire); }

  // The group lock (bit 62): a spin lock held around the trigger field with the zero test of the
  // counter and around additions to the collected exceptions.
  void lock() {
    std::uint64_t word = m_state.load();
    for (;;) {
      if (word & lock_bit) {
        word = m_state.load();
        continue;
      }
      if (m_state.compare_exchange_weak(word, word | lock_bit)) return;
    }
  }
  // A read-modify-write, so that a canceled bit set meanwhile survives.
  void unlock() { m_state.fetch_and(~lock_bit); }

  // Collected exceptions; both take the group lock.
  void add_exception(const std::exception_ptr& error);
  void add_exceptions_of(const std::unique_ptr<exception_state>& from);
  // The same for a step that must go on without memory for the copy (a task finishing or leaving
  // as canceled): the outcome of task `from` is then dropped, with an information line.
  void add_exception_or_drop(const std::exception_ptr& error, const task* from) noexcept;
  void add_exceptions_or_drop(const std::unique_ptr<exception_state>& exceptions, const task* from) noexcept;
  exception_state* exceptions() const { return m_exceptions.get(); }
  // A copy of what the group collected, taken under the group lock; null when it collected nothing.
  std::unique_ptr<exception_state> copy_collected_exceptions();

  // Counting the tasks that belong to the group, and the child meets that have tasks.
  void inc_task_counter();
  void dec_task_counter(group_misc::lattice_lock_policy policy);
  void inc_task_counter_meet(group_misc::lattice_lock_policy policy);
  void dec_task_counter_meet(group_misc::lattice_lock_policy policy);
  // A task of `from` moves into a new meet below this group; the lattice mutex is held. `reached`
  // counts the children of `from` that became busy on the way up.
  void propagate_task_migration(group* from, std::uint64_t& reached);

  // The trigger task, made while the group is not empty, with a reference for the caller; null when
  // the group is empty. A successor given becomes a successor of the trigger task.
  krel_shared_ptr<task> ensure_trigger_task_unless_empty(task* successor);

  // Blocks until the group is empty, then rethrows what it collected.
  void wait();
  // Marks the group canceled; the tasks not started yet will not run.
  void cancel();
  // Whether the group counts as canceled: its canceled bit, or its parent task canceled or asked to
  // cancel, recursively. Inline, as every task that starts or leaves a group asks it.
  bool is_canceled() {
    if (m_state.load() & canceled_bit) return true;
    return m_parent_task != nullptr && parent_task_canceled();
  }
  // Sets the canceled bit of this group and of every group below it; the lattice mutex is held.
  void mark_canceled();

  std::string to_string(const std::string& prefix) const;
  static std::string get_meet_name() { return "meet"; }

  // Rethrows what the group collected, if anything: one exception as itself, several as an
  // aggregate_exception over a copy taken under the group lock.
  void rethrow_collected_exceptions();

 private:
  friend struct group_release_manager;
  friend struct group_misc::lattice;
  friend class meet;

  // The canceled test past the group's own bit: its parent task, under the task's lock bit.
  bool parent_task_canceled();
  // The thread that moved the counter from one to zero finishes the trigger task.
  void handle_zero();
  // Returns once the group's trigger task has finished, as task::wait does for it; `caller` is the
  // calling thread's current task. Used inside the library only: hidden, so that the call to it is
  // direct.
  __attribute__((visibility("hidden"))) void wait_for_trigger(task& trigger, task* caller);
  // The trigger task that a wait by `caller` still needs, null when the wait is over. On a worker
  // with no event callback registered, the group's own tasks on top of the caller's deque run
  // first, and the trigger task is made only if they did not empty the group.
  __attribute__((visibility("hidden"))) krel_shared_ptr<task> trigger_for_wait(task* caller);
  // The trigger task with a reference for the caller, made if need be; the group lock is held. The
  // next zero handling that finds the group empty finishes it.
  __attribute__((visibility("hidden"))) krel_shared_ptr<task> trigger_task_locked();
  // The moves of a meet's counter through zero; the lattice mutex is held.
  void meet_became_busy();
  void meet_became_empty();
  // Gives a leaf its node at its first intersection; the lattice mutex is held.
  group_misc::lattice_node* ensure_leaf_node();
  std::atomic<std::uint32_t>& reference_count() { return ref_count_word(); }

  // Points back at this group.
  krel::group m_self;
  // Id and kind bits, written at construction; the lock and canceled bits by atomic operations.
  // With the two fields below it is read by every task that joins, leaves or starts (the kind bits,
  // the canceled test), and kept off the line of the counter, which each of those tasks writes.
  std::atomic<std::uint64_t> m_state;
  // Set before the group is used, if at all; read by the canceled test.
  task* m_parent_task = nullptr;
  // A leaf's: written once under the lattice mutex, read without it. A meet's: its own node.
  std::atomic<group_misc::lattice_node*> m_lattice_node{nullptr};
  // Changed by the tasks joining and leaving, with atomic read-modify-writes. A cache line of its
  // own with the fields below, which only the group lock's holders touch.
  alignas(64) std::atomic<std::uint64_t> m_task_counter{0};
  // Guarded by the group lock. Holds one task reference.
  task* m_trigger_task = nullptr;
  // Guarded by the group lock.
  std::unique_ptr<exception_state> m_exceptions;
  std::uint32_t m_reserved = 0;
  // How often the zero handling found the group empty, the steps that finish a trigger task.
  // Written under the group lock, with release; read by waiters that made no trigger task, with
  // acquire.
  std::atomic<std::uint64_t> m_times_emptied{0};
};

class KREL_API leaf : public group {
 public:
  explicit leaf(std::uint64_t id);
  ~leaf() override;
};

class KREL_API named_leaf : public leaf {
 public:
  named_leaf(std::uint64_t id, const char* name);
  ~named_leaf() override;
  std::string get_name() const override;

 private:
  std::string m_name;
};

// The intersection of two or more groups: its tasks belong to each of them. It carries its node.
class KREL_API meet : public group {
 public:
  meet(sparse_bitmap signature, group_misc::meet_db* registry);
  ~meet() override;
  group_misc::lattice_node& node() { return m_node; }

 private:
  group_misc::lattice_node m_node;
};

struct KREL_API group_factory {
  // A new leaf with the lowest free id and count 0; ids below 32 are built in fixed slots.
  static group* create_leaf();
  static group* create_named_leaf(const char* name);
};

}  // namespace krel::internal

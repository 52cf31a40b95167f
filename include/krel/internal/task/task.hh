#pragma once

// The task: the unit of work of the runtime. One 64-bit state word (task_state.hh) carries its
// life-cycle flags, its lock bit, its unfinished predecessors and its references; the attribute word
// is fixed at creation; the body lives in a cputask (cputask.hh).
//
// The road of a task:
//   task* t = make_cputask(task_attr::cpu_default, [] { work(); });   // unlaunched, one reference
//   task::add_task_dependence(before, t);                              // t runs after `before`
//   t->launch_legacy(nullptr, nullptr, true);                          // sent once it is ready
//   t->wait();                                                          // rethrows its exceptions
//   t->unref();                                                         // the creator's reference
//
// Every holder of a task pointer holds one reference: the creator's handle, each predecessor (one per
// dependence), the launch (until the task finishes), a waiter that runs it inline, the extra queue
// entries of a task with alternatives, its finish-after state and a group that holds it as trigger.

#include <krel/internal/legacy/attr.hh>
#include <krel/internal/scheduler/send_to_runtime.hh>
#include <krel/internal/scheduler/task_domain.hh>
#include <krel/internal/storage/storage_map.hh>
#include <krel/internal/task/handles.hh>
#include <krel/internal/task/exception_state.hh>
#include <krel/internal/task/runtime_step.hh>
#include <krel/internal/task/successor_list.hh>
#include <krel/internal/task/task_state.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/strprintf.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace krel::internal {

class group;
class scheduler;
class task;
struct task_bundle_dispatch;  // accepted by the execution interfaces, never used

namespace task_internal {

// What a running task waits for before it may finish: a finish-after task (holding one reference)
// and the groups that must become empty (each holding one group reference).
struct KREL_API finish_after_state {
  task* finish_after_task = nullptr;
  std::vector<group*> groups;
};

// Code inside a running task that may block for long and can be asked to stop.
class KREL_API blocking_code_container_base {
 public:
  virtual ~blocking_code_container_base();
  virtual void run() = 0;
  virtual void cancel() = 0;
};

}  // namespace task_internal

class KREL_API task {
 public:
  task(std::uint64_t state, group* g, legacy::task_attrs attributes);
  task(group* g, legacy::task_attrs attributes);
  task(std::uint64_t state, group* g, legacy::task_attrs attributes, within_runtime_step_t);
  virtual ~task();

  task(const task&) = delete;
  task& operator=(const task&) = delete;

  virtual void pass_result_to_successors(task_internal::successor_list& successors, void* result);
  virtual const std::type_info* get_functor_type() const;
  virtual std::string describe_body() const;
  // Runs the body; true when it completed (every body of this system does).
  virtual bool execute_body(task_bundle_dispatch* bundle) = 0;
  // Releases what the body captured; called once, when the task is finished or disposed of.
  virtual void release_functor();
  virtual void* get_result();

  // Byte offset of the state word, for code that reads it directly.
  static std::size_t get_state_offset();

  task_state& state() { return m_state; }
  const task_state& state() const { return m_state; }
  legacy::task_attrs attributes() const { return m_attributes; }
  bool has_attribute(legacy::task_attrs bits) const { return (m_attributes & bits) != 0; }
  bool is_cancelable() const { return !has_attribute(task_attr::non_cancelable); }
  bool suits(task_domain domain) const { return suits_domain(m_attributes, domain); }
  // The public view of this task; its address is the task's krel::task<>*.
  krel::task<>* self() { return &m_self; }

  // The scheduler that claimed the task; claimed once, by compare-and-swap from null.
  scheduler* owner() const { return m_owner.load(std::memory_order_acquire); }
  bool try_claim(scheduler* claimer) {
    scheduler* expected = nullptr;
    return m_owner.compare_exchange_strong(expected, claimer, std::memory_order_acq_rel);
  }
  void set_owner(scheduler* s) { m_owner.store(s, std::memory_order_release); }

  group* get_group() const { return m_group.load(std::memory_order_acquire); }
  // The caller holds the task's lock bit.
  void set_group_locked(group* g) { m_group.store(g, std::memory_order_release); }
  std::vector<task*>* alternatives() const { return m_alternatives; }
  bool has_alternatives() const { return m_alternatives != nullptr && !m_alternatives->empty(); }
  // Installs the alternatives before the task is launched; the task owns the vector, not the tasks.
  void set_alternatives(std::unique_ptr<std::vector<task*>> alternatives) { m_alternatives = alternatives.release(); }
  task* get_suitable_alternative(task_domain domain) const;

  // Changed under the task's lock bit, and read under it (its emptiness, an atomic word, without).
  const task_internal::successor_list& successors() const { return m_successors; }

  void destroy_task_storage();
  // The task-local values; touched only by the thread that runs the task.
  storage_map::storage_vector*& task_storage() { return m_task_storage; }

  // References. ref() fires "task reffed"; unref() fires "task unreffed" and, at the last
  // reference, destroys a finished task or disposes of an unfinished one. A callback's exception
  // leaves them: they are for the application's own reference operations. The runtime's holders,
  // which take and drop references inside their steps, use the _noexcept forms, where such an
  // exception is a fatal stop naming the event.
  void ref();
  void unref();
  void ref_noexcept();
  void unref_noexcept();
  // Frees the task's memory the way it was allocated (heap object or task allocator).
  void destroy();

  // Dependences: `succ` may not start before `pred` has finished. A dependence that could never be
  // satisfied is refused with api_exception: a task made its own predecessor, or one whose
  // predecessor already runs after it (found by a bounded search, see runs_after).
  static bool add_task_dependence(task* pred, task* succ);
  static bool prepare_to_add_task_dependence(task* pred, task* succ, bool& done);
  static void cleanup_after_adding_task_dependence(task* pred, task* succ);
  // The checked form used by header templates: refuses a successor that was already launched.
  static void add_control_dependency(task* pred, task* succ);
  // The dependence of a waiter (a wait's stub or resume task, a finish-after task) on the task it
  // waits for: the waiter runs only once that task has finished, also when it has not started and
  // is asked to cancel, and it inherits the task's outcome as a successor does.
  static bool add_waiter_dependence(task* awaited, task* waiter);
  // Whether `later` cannot start before `earlier` has finished, through the successor lists. The
  // search visits at most a few dozen tasks: a longer chain is not seen.
  static bool runs_after(task* later, task* earlier);

  // Launch and execution.
  void join_group(group* g, bool add_to_cache);
  bool launch_legacy(group* g, scheduler* s, bool add_ref);
  bool set_launched(bool add_ref);
  void execute(task_bundle_dispatch* bundle, std::size_t variant);
  void execute_blocking_code(task_internal::blocking_code_container_base* code);

  // Finishing and successor release.
  void finish(bool canceled, std::exception_ptr error, bool store, bool no_scheduler);
  void predecessor_finished(scheduler* s, task_bundle_dispatch* bundle);
  bool predecessor_canceled();
  void finish_orphan_task(bool in_cache);
  void leave_group_canceled(bool canceled);
  static void leave_group(group* g, bool add_canceled_exception);
  void finish_poly_task(task* winner);

  // Cancellation from outside: cancel_unlocked under the task's lock bit.
  bool cancel();
  // Cancellation; the caller holds the task's lock bit.
  bool cancel_unlocked();
  void propagate_cancellation_unlocked();
  void cancel_blocking_code_unlocked();
  bool is_cancel_required(bool include_done);

  // Waiting and outcomes.
  void wait();
  static void yield();
  bool check_and_handle_exceptions(task* other, bool assume_canceled, bool propagate);
  [[noreturn]] void throw_exceptions();
  exception_state* exceptions() const { return m_exceptions.get(); }
  // Appends copies of `from`'s exceptions; the caller holds this task's lock bit.
  void propagate_exceptions_locked(const std::unique_ptr<exception_state>& from);
  // The same, taking and releasing the lock bit.
  void propagate_exceptions(const std::unique_ptr<exception_state>& from);
  void add_exception_locked(const std::exception_ptr& error);

  // Finish-after.
  void finish_after(task* other);
  void finish_after(group* g);
  static void set_finish_after_task(task* t, std::unique_ptr<task_internal::finish_after_state>& field, task* f);
  void launch_finish_after_task(std::unique_ptr<task_internal::finish_after_state>& state, bool failed, scheduler* s);
  // The body of a finish-after task: finishes t on the calling worker, as canceled when anything the
  // finish-after task waited for was canceled, with the exceptions that reached it.
  static void finish_after_body(task* t);

  // The text form, read under the task's lock bit; describe_locked when the caller holds it and
  // passes the word as it was before locking.
  std::string to_string();
  std::string describe_locked(std::uint64_t word);

 private:
  // Used inside the library only: hidden, so that calls to them within it are direct or inlined.
  enum class dependence_kind { ordinary, waiter };
  __attribute__((visibility("hidden"))) static bool add_dependence(task* pred, task* succ, dependence_kind kind);
  __attribute__((visibility("hidden"))) static bool prepare_dependence(task* pred, task* succ, bool& done,
                                                                       dependence_kind kind);
  __attribute__((visibility("hidden"))) bool has_exceptions();
  // After the last reference went: destroys a finished task, disposes of an unfinished one.
  __attribute__((visibility("hidden"))) void dispose_after_last_reference(std::uint64_t word_before);

  // Changed only under the task's own lock bit, taken apart when it finishes.
  task_internal::successor_list m_successors;
  task_state m_state;
  // Written once by the claiming scheduler (compare-and-swap), read by the finishing thread.
  std::atomic<scheduler*> m_owner{nullptr};
  // Touched only by the thread that runs the task.
  storage_map::storage_vector* m_task_storage = nullptr;
  // Changed under the task's lock bit; read without it by execution's group check.
  std::atomic<group*> m_group;
  krel::task<> m_self;
  const legacy::task_attrs m_attributes;
  // Touched by the task's own thread while its body runs, and by its finishing thread.
  std::unique_ptr<task_internal::finish_after_state> m_finish_after;
  // Changed under the task's lock bit; read under it, or without it once the task has finished.
  std::unique_ptr<exception_state> m_exceptions;
  // Changed under the task's lock bit.
  task_internal::blocking_code_container_base* m_blocking_code = nullptr;
  // Set before launch, read-only afterwards.
  std::vector<task*>* m_alternatives = nullptr;
};

// The task the calling thread is executing, or null.
KREL_API task* current_task();

namespace task_internal {
struct KREL_API release_manager {
  static bool debug_is_ok_to_release(task* t);
};
}  // namespace task_internal

inline void task::add_control_dependency(task* pred, task* succ) {
  if (!(succ->state().load() & task_state::unlaunched)) {
    throw api_exception(strprintf("Successor task %p has already been launched: %s", static_cast<void*>(succ),
                                  succ->to_string().c_str()),
                        "include/krel/internal/task/task", 645, "add_control_dependency");
  }
  add_task_dependence(pred, succ);
}

}  // namespace krel::internal

#pragma once

// Event hooks: callbacks that the runtime calls at the steps of the life of its tasks, groups and
// other counted objects, on the thread that performs the step, at the moment of the step.
//
// Registering (application code, before the events of interest can fire):
//
//   #include <krel/events.hh>
//
//   // Static: a firing already under way on a worker may call the callback after remove_callback.
//   static std::atomic<int> created{0};
//   auto counting = krel::events::add_callback<krel::events::task_created>(
//       [](const krel::events::task_created&) { created.fetch_add(1, std::memory_order_relaxed); });
//   ...
//   krel::events::remove_callback(counting);
//
// Firing (runtime code and the header templates; the record is built only when the slot is set):
//
//   krel::internal::log::fire_event<krel::events::task_reffed>(this, new_count);
//   krel::internal::log::fire_event_noexcept<krel::events::task_cleanup>(this, canceled, in_cache);
//
// Use fire_event where the step is an application's call with no runtime lock held and no
// transition half done: an exception from a callback leaves the firing and the operation. Use
// fire_event_noexcept everywhere else (under a lock, between the steps of a transition, in a
// destructor or a scheduler loop): an exception escaping a callback there is a fatal stop.
//
// Callbacks may run on many threads at once and while runtime locks are held (task_cleanup under
// the task's lock, task_joined_unlaunched_cache and group_reffed under a bucket mutex of the
// unlaunched-task cache): they must not call back into the operations that fired them.
//
// Layout, shared by the library and every program that includes this header: the table has one
// atomic slot per event id, each null or pointing to a handler_list, a polymorphic object followed
// by a circular doubly linked list whose nodes hold {next, previous, registration number,
// callback}. The firing ignores the registration number; remove_callback finds nodes by it.

#include <krel/internal/util/cxx17.hh>

#include <krel/event_records.hh>
#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <utility>

namespace krel {
namespace internal::log {

// The second argument of every callback. Its three words are reserved: always zero.
struct KREL_API event_context {
  std::uint64_t reserved[3];

  // Zero from load on. Neither is read by the library; they exist for the applications' headers.
  static std::uint64_t s_null_thread_id;
  static std::atomic<std::uint64_t> s_global_counter;
};

// Called with the address of the event's record (the structure of <krel/event_records.hh> whose id
// the slot has) and the address of a zeroed context.
using event_callback = std::function<void(const void* record, const event_context* context)>;

// The callbacks of one slot in calling order. A published list never changes: adding or removing
// a callback publishes a new list and retires the old one, which firings on other threads may still
// be walking; retired lists are freed by user_handlers::remove_all.
class KREL_API handler_list {
 public:
  using node = std::pair<std::uint64_t, event_callback>;  // {registration number, callback}

  virtual ~handler_list();

  // Calls every callback in list order; an empty callback raises std::bad_function_call, after
  // the callbacks before it have run.
  void call(const void* record) const {
    const event_context context{};
    for (const node& registered : callbacks) registered.second(record, &context);
  }

  std::list<node> callbacks;
  handler_list* next_retired = nullptr;  // guarded by the registration mutex
};

struct handler_table {
  // Written by registration under its mutex (release), read by every firing (acquire).
  std::atomic<handler_list*> slots[events::event_count];
};

class KREL_API user_handlers {
 public:
  // Points to a static empty table from load on, so that a firing before start-up finds no
  // callback; init replaces it. Written by init, read by every firing and registration.
  static std::atomic<handler_table*> s_handlers;

  // Installs a fresh table with every slot null. The table it replaces is not freed: other threads
  // may be firing through it. Callbacks registered before init are not in the new table.
  static void init();

  // Frees every slot's list and every retired list and sets the slots to null. Only while no event
  // can fire.
  static void remove_all();

  // The firing's two loads; the acquire pairs with registration's release, so the list a firing
  // finds is complete.
  static const handler_list* handlers_of(events::event_id id) noexcept {
    return s_handlers.load(std::memory_order_acquire)
        ->slots[static_cast<std::uint32_t>(id)]
        .load(std::memory_order_acquire);
  }
};

// Ends the process with a fatal stop naming event `id` and the exception being handled.
[[noreturn]] KREL_API void stop_for_escaped_callback_exception(events::event_id id) noexcept;

// Calls the callbacks of Record's event with a Record built from `fields` (brace initialisation:
// they convert to the record's fields without narrowing), in order; an exception from a callback
// propagates.
template <typename Record, typename... Fields>
inline void fire_event(Fields&&... fields) {
  if (const handler_list* list = user_handlers::handlers_of(Record::id); __builtin_expect(list != nullptr, 0)) {
    const Record record{std::forward<Fields>(fields)...};
    list->call(&record);
  }
}

// The same where no exception may pass: one escaping a callback is a fatal stop.
template <typename Record, typename... Fields>
inline void fire_event_noexcept(Fields&&... fields) noexcept {
  if (const handler_list* list = user_handlers::handlers_of(Record::id); __builtin_expect(list != nullptr, 0)) {
    const Record record{std::forward<Fields>(fields)...};
    try {
      list->call(&record);
    } catch (...) {
      stop_for_escaped_callback_exception(Record::id);
    }
  }
}

}  // namespace internal::log

namespace events {

// What add_callback returns and remove_callback takes back.
struct registration {
  event_id id;
  std::uint64_t number;  // unique in the process; the node's registration number
};

// Appends a callback to the event's list; it is called after those registered before it. Safe
// while other threads fire and register, but a firing already under way on another thread may miss
// the new callback: register before the events of interest can fire. Each registration copies the
// list, callbacks included. An empty callback is kept, and makes each firing raise
// std::bad_function_call when its turn comes. An id of 39 or more raises
// krel::internal::api_assert_exception.
KREL_API registration add_callback(event_id id, internal::log::event_callback callback);

// The same with a callback that takes the event's record: callback(const Record&).
template <typename Record, typename Callback>
registration add_callback(Callback callback) {
  return add_callback(Record::id, [callback = std::move(callback)](const void* record,
                                                                   const internal::log::event_context*) {
    callback(*static_cast<const Record*>(record));
  });
}

// Takes a callback out of its list; false when it was not there (already removed, or removed by
// remove_all_callbacks). Safe while other threads fire: a firing already under way may still call it.
KREL_API bool remove_callback(registration registered);

// Removes every callback and frees the lists. Only while no event can fire.
inline void remove_all_callbacks() { internal::log::user_handlers::remove_all(); }

}  // namespace events
}  // namespace krel

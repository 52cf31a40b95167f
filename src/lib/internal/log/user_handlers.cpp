/*
 * Keeps the event callbacks in a table with one atomic list pointer per event. A published list is
 * not changed: adding or removing a callback copies it under the registration mutex, swaps the
 * copy in and retires the old one, because a firing may still walk it without a lock. Retired
 * lists stay allocated until remove_all. A separate count of callbacks is updated after each swap.
 */
#include "lib/internal/log/user_handlers.hh"

#include <krel/events.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/throw.hh>

#include <memory>
#include <mutex>
#include <string>

namespace krel::internal::log {

namespace {

// The table from load until init, so that early firings find empty slots.
handler_table g_load_time_table{};

// Serialises every writer of the slots: registration, init and remove_all. Firings take no lock.
std::mutex g_registration_mutex;

// Guarded by g_registration_mutex.
handler_list* g_retired_lists = nullptr;
// Neither init nor remove_all resets this, so an old registration cannot match a callback added
// later.
std::uint64_t g_last_registration_number = 0;

std::atomic<handler_list*>& slot_of(events::event_id id) {
  if (static_cast<std::uint32_t>(id) >= events::event_count)
    KREL_THROW(api_assert_exception, "Event id %u is out of range", static_cast<unsigned>(id));
  // Relaxed is enough because the callers hold the registration mutex, under which init replaces
  // the table.
  return user_handlers::s_handlers.load(std::memory_order_relaxed)->slots[static_cast<std::uint32_t>(id)];
}

// Publishes `fresh` (null for an empty list) in place of `current`, which firings may still walk.
void replace_list(std::atomic<handler_list*>& slot, handler_list* current, handler_list* fresh) {
  slot.store(fresh, std::memory_order_release);  // the list's nodes are complete before it is seen
  if (current != nullptr) {
    current->next_retired = g_retired_lists;
    g_retired_lists = current;
  }
}

}  // namespace

std::atomic<std::uint64_t> g_registered_callbacks{0};

std::atomic<handler_table*> user_handlers::s_handlers{&g_load_time_table};
std::uint64_t event_context::s_null_thread_id = 0;
std::atomic<std::uint64_t> event_context::s_global_counter{0};

handler_list::~handler_list() = default;

void user_handlers::init() {
  auto* table = new handler_table;
  for (std::atomic<handler_list*>& slot : table->slots) slot.store(nullptr, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> writers(g_registration_mutex);
  s_handlers.store(table, std::memory_order_release);  // publishes the null slots with the table
  g_registered_callbacks.store(0, std::memory_order_release);
}

void user_handlers::remove_all() {
  // Lists are deleted at once here, both current and retired, so no firing may be walking one
  // during this call.
  const std::lock_guard<std::mutex> writers(g_registration_mutex);
  for (std::atomic<handler_list*>& slot : s_handlers.load(std::memory_order_relaxed)->slots)
    delete slot.exchange(nullptr, std::memory_order_relaxed);
  while (handler_list* retired = g_retired_lists) {
    g_retired_lists = retired->next_retired;
    delete retired;
  }
  g_registered_callbacks.store(0, std::memory_order_release);
}

// Must be called while an exception is being handled: the bare throw below rethrows that exception
// to learn its type, and with none active it would terminate without the message.
void stop_for_escaped_callback_exception(events::event_id id) noexcept {
  std::string text = "an exception of a type not derived from std::exception";
  try {
    throw;
  } catch (const std::exception& escaped) {
    text = escaped.what();
  } catch (...) {
  }
  KREL_FATAL("A callback of event %u threw where no exception may pass: %s", static_cast<unsigned>(id),
             text.c_str());
}

}  // namespace krel::internal::log

namespace krel::events {

registration add_callback(event_id id, internal::log::event_callback callback) {
  const std::lock_guard<std::mutex> writers(internal::log::g_registration_mutex);
  std::atomic<internal::log::handler_list*>& slot = internal::log::slot_of(id);
  internal::log::handler_list* current = slot.load(std::memory_order_relaxed);
  auto fresh = std::make_unique<internal::log::handler_list>();
  if (current != nullptr) fresh->callbacks = current->callbacks;
  // The number is stored only once the callback is in the copy. If copying or allocating throws,
  // the published list, the last number and the count are all unchanged.
  const std::uint64_t number = internal::log::g_last_registration_number + 1;
  fresh->callbacks.emplace_back(number, std::move(callback));
  internal::log::g_last_registration_number = number;
  internal::log::replace_list(slot, current, fresh.release());
  // After the list is published: a step that then finds the count above zero finds the callback.
  internal::log::g_registered_callbacks.store(internal::log::g_registered_callbacks.load(std::memory_order_relaxed) + 1,
                                              std::memory_order_release);
  return registration{id, number};
}

bool remove_callback(registration registered) {
  const std::lock_guard<std::mutex> writers(internal::log::g_registration_mutex);
  std::atomic<internal::log::handler_list*>& slot = internal::log::slot_of(registered.id);
  internal::log::handler_list* current = slot.load(std::memory_order_relaxed);
  if (current == nullptr) return false;
  auto fresh = std::make_unique<internal::log::handler_list>();
  bool found = false;
  for (const internal::log::handler_list::node& node : current->callbacks) {
    if (node.first == registered.number)
      found = true;
    else
      fresh->callbacks.push_back(node);
  }
  // An unknown or already removed number leaves the published list in place, and the copy is freed
  // on return.
  if (!found) return false;
  // With callbacks 1 and 2, removing 1 publishes a list holding 2; removing 2 then publishes null,
  // and the empty copy is freed by its unique_ptr.
  internal::log::replace_list(slot, current, fresh->callbacks.empty() ? nullptr : fresh.release());
  // A separate load and store lose no update, since each writer of the count holds the mutex.
  internal::log::g_registered_callbacks.store(internal::log::g_registered_callbacks.load(std::memory_order_relaxed) - 1,
                                              std::memory_order_release);
  return true;
}

}  // namespace krel::events

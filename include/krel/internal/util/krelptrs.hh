#pragma once

// Policies of ref_counted_object for the counted pattern objects (the loop strategy, pipeline
// skeletons and instances): every change of the count fires event 12, and the last release deletes.
//
//   class counted : public ref_counted_object<counted, krelptrs::default_logger, krelptrs::always_delete<counted>> {};

#include <krel/event_records.hh>
#include <krel/events.hh>

#include <cstdint>

namespace krel::internal::krelptrs {

struct default_logger {
  // Taking a reference is an application's step with no runtime lock held.
  static void reffed(const void* object, std::uint32_t count) {
    log::fire_event<krel::events::object_ref_count_changed>(object, count);
  }
  // Dropping one happens in destructors and while tasks finish, where nothing may escape.
  static void unreffed(const void* object, std::uint32_t count) {
    log::fire_event_noexcept<krel::events::object_ref_count_changed>(object, count);
  }
};

template <typename T>
struct always_delete {
  static void release(T* object) { delete object; }
};

}  // namespace krel::internal::krelptrs

#pragma once

// What the library itself asks of the event callbacks' registry.

#include <atomic>
#include <cstdint>

namespace krel::internal::log {

// The number of callbacks registered, over all events. Written by registration, under its mutex,
// with release; read with acquire, as a firing reads a slot.
extern std::atomic<std::uint64_t> g_registered_callbacks;

// Whether no event fires to anybody: a step may then leave out work whose only trace would be its
// events. As with a firing, a callback registered meanwhile on another thread may be missed.
inline bool no_callback_registered() noexcept {
  return g_registered_callbacks.load(std::memory_order_acquire) == 0;
}

}  // namespace krel::internal::log

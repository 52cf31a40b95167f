#pragma once

// Reading the core masks and pause states of the device pools' workers.

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/system/affinity.hh"

#include <mutex>
#include <vector>

namespace krel::internal::affinity {

inline core_mask mask_of(int tid) {
  core_mask mask = 0;
  get_thread_affinity(&mask, tid);
  return mask;
}

// The masks of the pool's workers, in the pool's order.
inline std::vector<core_mask> worker_masks(device_pool* pool) {
  std::vector<core_mask> masks;
  std::lock_guard<std::mutex> hold(pool->mutex());
  for (auto* thread : pool->threads()) masks.push_back(mask_of(static_cast<int>(thread->kernel_id())));
  return masks;
}

// Whether every worker of the pool is paused (or, for false, none is).
inline bool every_worker_paused(device_pool* pool, bool paused) {
  std::lock_guard<std::mutex> hold(pool->mutex());
  // An empty pool would pass vacuously.
  if (pool->threads().empty()) return false;
  for (auto* thread : pool->threads()) {
    std::lock_guard<std::mutex> hold_thread(thread->mutex());
    if (thread->job().paused() != paused) return false;
  }
  return true;
}

// The cores this process may use, read from the main thread after a reset gave it every core.
inline core_mask allowed_cores() {
  krel::affinity::reset();
  return mask_of(0);
}

}  // namespace krel::internal::affinity

#pragma once

// A test-and-test-and-set byte lock for critical sections of a few instructions (a futex guards
// its waiter queue with one). It never blocks in the operating system: a waiter spins on plain
// reads, which stay in its own cache, and tries the compare-and-swap only once the lock looks free.
//
//   krel::internal::tts_spin_lock guard;
//   {
//     std::lock_guard<krel::internal::tts_spin_lock> hold(guard);
//     queue.push_back(entry);
//   }

#include <krel/internal/util/cpu_relax.hh>

#include <atomic>
#include <cstdint>

namespace krel::internal {

class tts_spin_lock {
 public:
  tts_spin_lock() noexcept = default;
  tts_spin_lock(const tts_spin_lock&) = delete;
  tts_spin_lock& operator=(const tts_spin_lock&) = delete;

  void lock() noexcept {
    for (;;) {
      while (m_held.load(std::memory_order_relaxed) != 0) cpu_relax();
      if (try_lock()) return;
    }
  }

  // Acquire: what the previous holder wrote under the lock is visible to the new holder.
  bool try_lock() noexcept {
    std::uint8_t free = 0;
    return m_held.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept { m_held.store(0, std::memory_order_release); }

 private:
  // 0 free, 1 held; written by the holder and by the thread that takes it, read by every spinner.
  std::atomic<std::uint8_t> m_held{0};
};

}  // namespace krel::internal

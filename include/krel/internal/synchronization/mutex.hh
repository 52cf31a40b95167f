#pragma once

// A mutual-exclusion lock for tasks. A task that finds it held lets other tasks run (it yields up to
// ten times), then waits on the lock's futex, which hands the worker's core to a replacement
// scheduler loop rather than blocking it; threads that run no task block on a semaphore instead.
// Uncontended lock and unlock are one atomic instruction each.
//
//   krel::internal::mutex guard;
//   {
//     std::lock_guard<krel::internal::mutex> hold(guard);
//     shared_state.update();
//   }
//
// The word has three states (the futex-based mutex of U. Drepper, "Futexes Are Tricky", 2011):
// 0 free, 1 locked, 2 locked and waiters may be queued. A locker that gives up spinning sets 2, so
// the unlock that follows wakes one waiter; the woken waiter takes the lock by exchanging 2 in,
// since it cannot know whether others still wait.

#include <krel/internal/synchronization/futex.hh>
#include <krel/internal/util/export.hh>

#include <atomic>

namespace krel::internal {

class KREL_API mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  bool try_lock() noexcept {
    int free = 0;
    return m_word.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void lock() {
    if (!try_lock()) lock_contended();
  }

  void unlock() {
    // Sequentially consistent, with the futex's announcement and its look at the word: this
    // exchange then the load of `announced` in wakeup, against a waiter's increment of `announced`
    // then its load of the word, is a store-then-load handshake on both sides; with release alone
    // (weak on 64-bit Arm) both loads may see the old values and the waiter sleeps on a free lock.
    if (m_word.exchange(0, std::memory_order_seq_cst) == 2) m_futex.wakeup(1);
  }

  // The waiters' queue: for inspection.
  futex& waiters() { return m_futex; }

 private:
  void lock_contended();

  // 0 free, 1 locked, 2 locked with waiters: changed by every locker and unlocker.
  std::atomic<int> m_word{0};
  futex m_futex;
};

}  // namespace krel::internal

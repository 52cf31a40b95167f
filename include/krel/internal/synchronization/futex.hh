#pragma once

// A wait/wake object on the model of the operating system's futex, built for tasks: a task that
// waits on a worker hands the worker's core to a replacement scheduler loop instead of blocking it,
// and any other thread blocks on a semaphore. Waiters queue first in, first out.
//
//   std::atomic<int> ready{0};
//   krel::internal::futex event;
//   // waiter:                               // waker:
//   while (ready.load() == 0)                ready.store(1);
//     event.wait(&ready, 0);                 event.wakeup(0);   // wakes every waiter
//
// `wait` returns at once when the watched word no longer holds the expected value, so a waker that
// changes the word before it wakes cannot be missed: every wait counts itself in `announced` before
// it looks at the word, and `wakeup` keeps trying while some announced waiter has not ended.

#include <krel/internal/synchronization/tts_spin_lock.hh>
#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace krel::internal {

class blocked_task;

class KREL_API futex {
 public:
  futex() = default;
  // Frees the records of timed waiters still queued (their flags go through the usual handshake);
  // no other waiter may still be queued.
  ~futex();
  futex(const futex&) = delete;
  futex& operator=(const futex&) = delete;

  // Blocks until a wake-up, unless `addr` is given and *addr differs from `expected` at the start.
  void wait(std::atomic<int>* addr, int expected);

  // Queues a timed waiter and returns at once: null when *addr already differs from `expected`,
  // else a flag that a wake-up sets to 1. The waiter watches the flag as long as it likes and then
  // hands it back with release_timed_flag, as the waker does: whichever of the two comes second
  // frees it. A waiter that gave up stays queued and still takes one wake-up.
  std::atomic<int>* timed_wait(std::atomic<int>* addr, int expected);

  // Wakes the first queued waiter: 1 when there was one, else 0. `locked`: the caller holds the
  // queue's lock already.
  int wakeup_one(bool locked);

  // Wakes n waiters, or every queued waiter when n is 0; returns the number woken. When nobody was
  // queued but a waiter has announced itself, waits until it is queued and wakes it (returns 1).
  std::size_t wakeup(std::size_t n);

  // The waits begun and the waits ended (woken, or returned at once); equal when nobody waits.
  std::uint64_t announced() const { return m_announced.load(std::memory_order_acquire); }
  std::uint64_t woken() const { return m_woken.load(std::memory_order_acquire); }
  // The waiters queued now.
  std::size_t queued();

 private:
  void enqueue(blocked_task* waiter);
  blocked_task* pop_front_locked();

  tts_spin_lock m_lock;
  std::deque<blocked_task*> m_waiters;  // guarded by m_lock
  // Raised by each waiter as it begins; read by wakers.
  std::atomic<std::uint64_t> m_announced{0};
  // Raised by a waker for each waiter it woke, and by a waiter that returned at once; read by wakers.
  std::atomic<std::uint64_t> m_woken{0};
};

// One side's end of a timed wait: exchanges the flag with 1 and frees it when the other side has
// done so already.
KREL_API void release_timed_flag(std::atomic<int>* flag);

}  // namespace krel::internal

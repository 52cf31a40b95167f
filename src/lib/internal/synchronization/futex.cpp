// The futex's waits and wake-ups.
//
// Memory orders. A waiter raises `announced` and then reads the watched word; a waker changes the
// word and then reads `announced` (in wakeup's last step). Each side stores, then loads what the
// other stored: with acquire and release alone both loads may see the old values on 64-bit Arm (the
// store of an acquire read-modify-write may wait in the store buffer past a later load), the waker
// finds nobody announced and the waiter sleeps for good. So the increment, the look at the word and
// the waker's loads of the counters are sequentially consistent, as is the word's change in the
// mutex's unlock; the stores are read-modify-writes, which also order them on the emulators that
// treat a release store followed by an acquire load loosely.

#include <krel/internal/synchronization/futex.hh>

#include "lib/internal/exectx/blocked_task.hh"
#include "lib/internal/scheduler/scheduler.hh"

#include <krel/internal/task/task.hh>
#include <krel/internal/util/cpu_relax.hh>

#include <memory>
#include <mutex>

namespace krel::internal {

void release_timed_flag(std::atomic<int>* flag) {
  // Acquire and release: the side that frees the flag comes after the other side's last use.
  if (flag->exchange(1, std::memory_order_acq_rel) == 1) delete flag;
}

futex::~futex() {
  for (blocked_task* waiter : m_waiters) {
    if (!waiter->freed_by_waker()) continue;
    waiter->wakeup();
    delete waiter;
  }
}

void futex::enqueue(blocked_task* waiter) {
  std::lock_guard<tts_spin_lock> hold(m_lock);
  m_waiters.push_back(waiter);
}

std::size_t futex::queued() {
  std::lock_guard<tts_spin_lock> hold(m_lock);
  return m_waiters.size();
}

blocked_task* futex::pop_front_locked() {
  if (m_waiters.empty()) return nullptr;
  blocked_task* front = m_waiters.front();
  m_waiters.pop_front();
  return front;
}

void futex::wait(std::atomic<int>* addr, int expected) {
  m_announced.fetch_add(1, std::memory_order_seq_cst);
  if (addr != nullptr && addr->load(std::memory_order_seq_cst) != expected) {
    m_woken.fetch_add(1, std::memory_order_release);
    return;
  }
  task* const running = current_task();
  if (scheduler* const s = running != nullptr ? running->owner() : nullptr) {
    exectx waiting;
    std::unique_ptr<blocked_krel_task> blocked;
    try {
      blocked = s->create_blocked_task(waiting);
      enqueue(blocked.get());
    } catch (...) {
      // A wait that never queued ends here: wakers must not wait for it to be queued.
      if (blocked) blocked->abandon();
      m_woken.fetch_add(1, std::memory_order_release);
      throw;
    }
    blocked->block(waiting);
    blocked->cleanup();
    return;
  }
  std::unique_ptr<blocked_blocking_task> blocked;
  try {
    blocked = std::make_unique<blocked_blocking_task>();
    enqueue(blocked.get());
  } catch (...) {
    m_woken.fetch_add(1, std::memory_order_release);
    throw;
  }
  blocked->block();
}

std::atomic<int>* futex::timed_wait(std::atomic<int>* addr, int expected) {
  m_announced.fetch_add(1, std::memory_order_seq_cst);
  if (addr != nullptr && addr->load(std::memory_order_seq_cst) != expected) {
    m_woken.fetch_add(1, std::memory_order_release);
    return nullptr;
  }
  std::unique_ptr<blocked_timed_task> blocked;
  try {
    blocked = std::make_unique<blocked_timed_task>();
    enqueue(blocked.get());
  } catch (...) {
    m_woken.fetch_add(1, std::memory_order_release);
    throw;
  }
  // The queue owns the record from now on; the waker frees it.
  return blocked.release()->flag();
}

int futex::wakeup_one(bool locked) {
  blocked_task* waiter;
  if (locked) {
    waiter = pop_front_locked();
  } else {
    std::lock_guard<tts_spin_lock> hold(m_lock);
    waiter = pop_front_locked();
  }
  if (waiter == nullptr) return 0;
  // Read before the wake-up: any other waiter may free its record as soon as it is woken.
  const bool ours = waiter->freed_by_waker();
  waiter->wakeup();
  if (ours) delete waiter;
  // Release: a waker that sees this count knows the wake-up happened. Nothing of the futex is
  // touched after it, so a woken waiter may destroy the futex once every wait has been counted.
  m_woken.fetch_add(1, std::memory_order_release);
  return 1;
}

std::size_t futex::wakeup(std::size_t n) {
  std::size_t count = 0;
  if (n > 0) {
    for (std::size_t i = 0; i < n; ++i) count += static_cast<std::size_t>(wakeup_one(false));
  } else {
    // Every waiter queued now is woken under one hold of the lock.
    std::lock_guard<tts_spin_lock> hold(m_lock);
    while (wakeup_one(true) == 1) ++count;
  }
  if (count != 0) return count;
  // Nobody was queued, but a waiter may have announced itself and not be queued yet. `woken` is read
  // first: every wait it counts was announced before, so equal counts mean that every wait
  // announced before the second load has ended.
  for (;;) {
    const std::uint64_t ended = m_woken.load(std::memory_order_seq_cst);
    if (m_announced.load(std::memory_order_seq_cst) == ended) return 0;
    if (wakeup_one(false) == 1) return 1;
    cpu_relax();
  }
}

}  // namespace krel::internal

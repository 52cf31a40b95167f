#pragma once

// The condition variable that idle workers sleep on, used with the task queue set's mutex. Any thread
// may wait on it as on a std::condition_variable, and notify_all wakes every waiter. A worker,
// though, sleeps in a slot of its own (its queue number), listed with the domain it serves, so that a
// wake step can wake one sleeper that can take the work it announces, or exactly one given worker,
// instead of every sleeper:
//
//   std::unique_lock<std::mutex> hold(mutex);              // worker k
//   condition.wait_in_slot(hold, k, domain);               // once: woken, or spuriously
//
//   std::unique_lock<std::mutex> hold(mutex);              // a wake step
//   const std::size_t k = condition.take_sleeper(domains);
//   hold.unlock();
//   if (k != sleep_condition::none) condition.wake(k);
//
// A sleeper is taken off the list under the mutex and woken after it, so that it does not wake only
// to wait for the mutex. A wake that comes late (the sleeper had woken spuriously and is asleep
// again) is one more spurious wake-up, which the sleep step tolerates.

#include "lib/internal/util/cache_line.hh"

#include <krel/internal/scheduler/task_domain.hh>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::internal {

// A set of task domains, bit d standing for domain d.
using domain_set = std::uint32_t;

constexpr domain_set domain_bit(task_domain d) { return domain_set{1} << static_cast<std::uint32_t>(d); }

class sleep_condition {
 public:
  static constexpr std::size_t none = SIZE_MAX;

  explicit sleep_condition(std::size_t slot_count) : m_slots(new slot[slot_count]) { m_sleepers.reserve(slot_count); }

  sleep_condition(const sleep_condition&) = delete;
  sleep_condition& operator=(const sleep_condition&) = delete;

  // A waiter without a slot, as on a std::condition_variable; every wake step wakes such waiters.
  // The mutex is held in `hold`.
  void wait(std::unique_lock<std::mutex>& hold) {
    ++m_other_waiters;
    m_others.wait(hold);
    --m_other_waiters;
  }
  template <typename Predicate>
  void wait(std::unique_lock<std::mutex>& hold, Predicate ready) {
    while (!ready()) wait(hold);
  }

  // Mutex held: wakes every waiter.
  void notify_all() {
    for (std::size_t k : m_sleepers) {
      m_slots[k].listed = false;
      m_slots[k].wakeup.notify_one();
    }
    m_sleepers.clear();
    m_others.notify_all();
  }

  // Mutex held in `hold`: waits once in the slot, listed as a sleeper of the domain until a wake
  // step takes it off the list; may also return spuriously.
  void wait_in_slot(std::unique_lock<std::mutex>& hold, std::size_t k, task_domain domain) {
    slot& mine = m_slots[k];
    mine.domain = domain;
    mine.listed = true;
    m_sleepers.push_back(k);
    mine.wakeup.wait(hold);
    if (mine.listed) unlist(k);
  }

  // Mutex held: takes the latest sleeper whose domain is in `domains` off the list and returns its
  // slot, or none. The latest: a worker that slept briefly still has its caches warm.
  std::size_t take_sleeper(domain_set domains) {
    if (m_other_waiters != 0) m_others.notify_all();
    for (std::size_t i = m_sleepers.size(); i-- > 0;) {
      const std::size_t k = m_sleepers[i];
      if ((domains & domain_bit(m_slots[k].domain)) == 0) continue;
      m_sleepers.erase(m_sleepers.begin() + static_cast<std::ptrdiff_t>(i));
      m_slots[k].listed = false;
      return k;
    }
    return none;
  }

  // Mutex held: takes the sleeper of slot k off the list; false when k does not sleep.
  bool take_slot(std::size_t k) {
    if (m_other_waiters != 0) m_others.notify_all();
    if (!m_slots[k].listed) return false;
    unlist(k);
    return true;
  }

  // Mutex held or not: wakes the sleeper that take_sleeper or take_slot has taken off the list.
  void wake(std::size_t k) { m_slots[k].wakeup.notify_one(); }

 private:
  // A line each: a wake touches the slot it wakes.
  struct alignas(cache_line_size) slot {
    std::condition_variable wakeup;
    // Under the mutex.
    task_domain domain = task_domain::any_core;
    bool listed = false;
  };

  void unlist(std::size_t k) {
    m_slots[k].listed = false;
    for (auto it = m_sleepers.begin(); it != m_sleepers.end(); ++it) {
      if (*it == k) {
        m_sleepers.erase(it);
        return;
      }
    }
  }

  const std::unique_ptr<slot[]> m_slots;
  // Under the mutex: the listed slots, the latest sleeper last. Room for every slot is reserved.
  std::vector<std::size_t> m_sleepers;
  std::condition_variable m_others;
  std::size_t m_other_waiters = 0;  // under the mutex
};

}  // namespace krel::internal

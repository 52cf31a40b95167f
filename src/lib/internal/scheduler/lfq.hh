#pragma once

// The lock-free first-in first-out queue of the task queue set, for any number of producers and
// consumers: a linked list of rings (ring_segment.hh). Producers append to the tail ring and append
// a new ring when they find it closed; consumers take from the head ring and move on to the next
// one only when the head ring is drained. This is the linked concurrent ring queue (LCRQ) of
// Morrison and Afek, "Fast concurrent queues for x86 processors" (PPoPP 2013).
//
//   krel::internal::lfq::lfq<krel::internal::task*> queue;
//   queue.enqueue(task);                                          // any thread
//   if (krel::internal::task* oldest = queue.dequeue()) ...       // any thread; null when empty
//
// Entries are 8-byte words that are never null (a task pointer, or a small work token). Rings left
// behind stay allocated until the queue is destroyed, so that no consumer can touch freed memory;
// the price is that the rings of a burst accumulate until then.
//
// A queue made with `first_ring_on_demand` has no ring until its first enqueue, which makes the
// first one (a ring's 4096 cells are written when it is made: 64 KiB). The queue set's queues are
// made so: the big and little queues serve only big.LITTLE processors, and the shared queue only
// what placement puts on no deque.
//
//   krel::internal::lfq::lfq<krel::internal::task*> later(krel::internal::lfq::first_ring_on_demand);

#include "lib/internal/scheduler/ring_segment.hh"
#include "lib/internal/util/cache_line.hh"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace krel::internal::lfq {

struct first_ring_on_demand_t {
  explicit first_ring_on_demand_t() = default;
};
inline constexpr first_ring_on_demand_t first_ring_on_demand{};

template <typename T>
class lfq {
  static_assert(sizeof(T) == 8 && std::is_trivially_copyable_v<T>, "entries are 8-byte words");

 public:
  // A queue with its first ring.
  lfq() {
    ring_segment* first = new ring_segment(ring_segment::default_order);
    m_first.store(first, std::memory_order_relaxed);
    m_head.store(first, std::memory_order_relaxed);
    m_tail.store(first, std::memory_order_relaxed);
  }

  // A queue without a ring: the first enqueue makes it. Until then the queue is empty and its
  // head, tail and first rings are null.
  explicit lfq(first_ring_on_demand_t) {}

  lfq(const lfq&) = delete;
  lfq& operator=(const lfq&) = delete;

  // Frees every ring the queue ever made; entries still queued are dropped as they are.
  virtual ~lfq() {
    for (ring_segment* next = m_first.load(std::memory_order_acquire); next != nullptr;) {
      ring_segment* done = next;
      next = done->next.load(std::memory_order_relaxed);
      delete done;
    }
  }

  // Always succeeds, except by std::bad_alloc (the queue unchanged) when a new ring is needed and
  // cannot be allocated.
  void enqueue(T entry) {
    const std::uint64_t value = to_word(entry);
    for (;;) {
      ring_segment* ring = m_tail.load(std::memory_order_acquire);
      if (ring == nullptr) {
        if (make_first_ring(value)) return;
        continue;
      }
      if (help_move_tail(ring)) continue;
      if (ring->try_enqueue(value)) return;
      // Closed. Another producer may already have appended; then there is no ring to allocate.
      if (help_move_tail(ring)) continue;
      auto appended = std::make_unique<ring_segment>(ring->order, value);
      ring_segment* expected = nullptr;
      // Release: who follows the link sees the new ring's cells and its first value.
      if (ring->next.compare_exchange_strong(expected, appended.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        // A producer that saw the link first may have moved the tail already.
        m_tail.compare_exchange_strong(ring, appended.release(), std::memory_order_acq_rel, std::memory_order_relaxed);
        return;
      }
    }
  }

  // The oldest entry this consumer can find, or null.
  T dequeue() {
    for (;;) {
      ring_segment* ring = m_head.load(std::memory_order_acquire);
      if (ring == nullptr) return T{};
      // Nothing to take: return without a ticket. Taking one would write the head ring's ticket
      // counters (and its repair the tail) for nothing, on lines that every producer and consumer
      // uses; an idle worker probes these queues over and over.
      if (ring->shows_nothing() && ring->next.load(std::memory_order_acquire) == nullptr) return T{};
      if (const std::uint64_t value = ring->try_dequeue()) return from_word(value);
      ring_segment* next = ring->next.load(std::memory_order_acquire);
      if (next == nullptr) return T{};
      // A producer of this ring may have stored since the first attempt: look once more before
      // leaving the ring behind.
      if (const std::uint64_t value = ring->try_dequeue()) return from_word(value);
      m_head.compare_exchange_strong(ring, next, std::memory_order_acq_rel, std::memory_order_relaxed);
    }
  }

  // Whether the queue shows no entry, by sequentially consistent loads only. A snapshot.
  bool empty() const {
    ring_segment* ring = m_head.load(std::memory_order_seq_cst);
    if (ring == nullptr) return true;
    return ring->shows_nothing() && ring->next.load(std::memory_order_seq_cst) == nullptr;
  }

  // Snapshots for inspection.
  ring_segment* head_segment() const { return m_head.load(std::memory_order_acquire); }
  ring_segment* tail_segment() const { return m_tail.load(std::memory_order_acquire); }
  ring_segment* first_segment() const { return m_first.load(std::memory_order_acquire); }

 private:
  // The enqueue that finds no tail ring: makes the first ring, holding the value at ticket 0, and
  // publishes it as the head, then as the tail; true. The head decides: it is set once, from null,
  // and moves on only past a ring whose successor a producer appended, after it had found the
  // first ring as the tail. So while the tail is null the head, once set, is the first ring, and
  // a producer that finds it made by another sets the tail to it (a helper or the maker, whoever
  // comes first) and returns false, to enqueue there.
  bool make_first_ring(std::uint64_t value) {
    ring_segment* first = m_head.load(std::memory_order_acquire);
    if (first == nullptr) {
      auto fresh = std::make_unique<ring_segment>(ring_segment::default_order, value);
      // Sequentially consistent, like the store of a value into a cell (ring_segment), which this
      // replaces for the first value: a worker that counts itself as a sleeper and then finds the
      // queue empty (empty()) cannot miss this value when the producer's wake step found no
      // sleeper.
      if (m_head.compare_exchange_strong(first, fresh.get(), std::memory_order_seq_cst, std::memory_order_acquire)) {
        first = fresh.release();
        m_first.store(first, std::memory_order_release);
        ring_segment* no_tail = nullptr;
        m_tail.compare_exchange_strong(no_tail, first, std::memory_order_acq_rel, std::memory_order_relaxed);
        return true;
      }
    }
    ring_segment* no_tail = nullptr;
    m_tail.compare_exchange_strong(no_tail, first, std::memory_order_acq_rel, std::memory_order_relaxed);
    return false;
  }

  // When a ring has been appended after this one, moves the tail there (failure means another
  // thread did) and returns true.
  bool help_move_tail(ring_segment* ring) {
    ring_segment* next = ring->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    m_tail.compare_exchange_strong(ring, next, std::memory_order_acq_rel, std::memory_order_relaxed);
    return true;
  }

  static std::uint64_t to_word(T entry) {
    std::uint64_t word;
    std::memcpy(&word, &entry, sizeof word);
    return word;
  }

  static T from_word(std::uint64_t word) {
    T entry;
    std::memcpy(&entry, &word, sizeof entry);
    return entry;
  }

  // The ring consumers take from. Moved on by consumers, read by consumers.
  alignas(cache_line_size) std::atomic<ring_segment*> m_head{nullptr};
  // The ring producers append to. Moved on by producers, read by producers.
  alignas(cache_line_size) std::atomic<ring_segment*> m_tail{nullptr};
  // The first ring ever made; the chain through next holds them all. Set once, at construction or
  // by the first enqueue; read by the destructor.
  std::atomic<ring_segment*> m_first{nullptr};
};

}  // namespace krel::internal::lfq

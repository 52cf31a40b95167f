#pragma once

// One ring of the lock-free queue: a bounded first-in first-out ring of 8-byte values for any
// number of producers and consumers, which a producer closes when it finds the ring full. The
// queue (lfq.hh) links rings into a list and moves on to the next one when a ring is closed.
//
//   ring_segment ring(ring_segment::default_order);
//   if (!ring.try_enqueue(value)) ...      // closed: append a new ring
//   if (std::uint64_t oldest = ring.try_dequeue()) ...   // 0: nothing found in this ring
//
// The design is the concurrent ring queue of Morrison and Afek, "Fast concurrent queues for x86
// processors" (PPoPP 2013). Producers and consumers take tickets by fetch-and-add on tail and head;
// ticket i belongs to cell i modulo the ring size. Each cell is a pair of words changed only by one
// 16-byte compare-and-swap:
//
//   low word:  bit 0 safe (clear once a consumer has passed the cell while an older value sat in
//              it), bit 1 empty, bits 2-63 the ticket the cell serves now;
//   high word: the value, 0 while empty.
//
// A producer fills its cell only when the cell is empty and serves its ticket or an earlier one, and
// either no consumer has taken that ticket yet or the cell is safe. A consumer takes the value of
// its own ticket, or moves the cell on to its ticket of the next lap so that a late producer of
// its ticket fails and takes another one.
//
// Values are never 0: 0 means empty.

#include "lib/internal/scheduler/atomic_word_pair.hh"
#include "lib/internal/util/cache_line.hh"

#include <atomic>
#include <cstdint>

namespace krel::internal::lfq {

class ring_segment {
 public:
  static constexpr std::uint64_t default_order = 12;
  static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t safe_bit = 1;
  static constexpr std::uint64_t empty_bit = 2;

  // An open ring of 2^order cells, cell i empty and safe for ticket i; throws std::bad_alloc.
  explicit ring_segment(std::uint64_t order);
  // The same ring already holding one value at ticket 0, as if it had been enqueued: the ring a
  // producer appends when it found the last one closed.
  ring_segment(std::uint64_t order, std::uint64_t first_value);
  ~ring_segment();

  ring_segment(const ring_segment&) = delete;
  ring_segment& operator=(const ring_segment&) = delete;

  // Any thread. Stores the value and returns true, or returns false when the ring is closed (it
  // may close it: when its ticket laps the oldest unconsumed one).
  bool try_enqueue(std::uint64_t value);

  // Any thread. One attempt: the oldest value it can find, or 0. An empty cell whose producer holds
  // the ticket is re-read, at most 99 times in the whole attempt, before the consumer passes it.
  std::uint64_t try_dequeue();

  // Whether every producer ticket handed out so far is also held by a consumer, so that a new
  // consumer would find nothing: head read first, then tail (both only grow), by sequentially
  // consistent loads. At the moment tail is read, every value in the ring belongs to a consumer that
  // has its ticket already, and a producer still without a stored value will take a later ticket.
  bool shows_nothing() const {
    const std::uint64_t h = head.load(std::memory_order_seq_cst);
    return ticket_of(tail.load(std::memory_order_seq_cst)) <= h;
  }

  atomic_word_pair& cell(std::uint64_t ticket) const { return ring[ticket & (ring_size - 1)]; }
  static std::uint64_t ticket_of(std::uint64_t tail_word) { return tail_word & ~closed_bit; }

  // The next consumer ticket. Fetch-and-add by consumers; read by producers and the repair.
  alignas(cache_line_size) std::atomic<std::uint64_t> head{0};
  // Bits 0-62 the next producer ticket, bit 63 closed. Fetch-and-add by producers, closed by the
  // producer that finds the ring full, lowered by the consumers' repair; read by consumers.
  alignas(cache_line_size) std::atomic<std::uint64_t> tail{0};
  // Fixed at construction.
  alignas(cache_line_size) const std::uint64_t order;
  const std::uint64_t ring_size;
  atomic_word_pair* const ring;
  // The ring appended after this one: set once by the producer that appends it, read by all.
  std::atomic<ring_segment*> next{nullptr};

 private:
  // After an attempt that found nothing: raises tail to head when consumers have overtaken the
  // producers, so that the next producer gets a ticket no consumer has passed yet.
  void repair();
};

}  // namespace krel::internal::lfq

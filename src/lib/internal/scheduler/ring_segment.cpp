#include "lib/internal/scheduler/ring_segment.hh"

#include <new>

namespace krel::internal::lfq {

namespace {

constexpr std::align_val_t ring_alignment{alignof(atomic_word_pair)};
constexpr unsigned max_rereads = 99;

atomic_word_pair* allocate_ring(std::uint64_t ring_size) {
  return static_cast<atomic_word_pair*>(::operator new(ring_size * sizeof(atomic_word_pair), ring_alignment));
}

std::uint64_t index_of(std::uint64_t low) { return low >> 2; }
std::uint64_t low_word(std::uint64_t index, std::uint64_t flags) { return index << 2 | flags; }

}  // namespace

// The cells are written before the ring is shared; whoever reaches it later does so through an
// acquire load of the pointer that the appending producer published with a release operation.
ring_segment::ring_segment(std::uint64_t ring_order)
    : order(ring_order), ring_size(std::uint64_t{1} << ring_order), ring(allocate_ring(ring_size)) {
  for (std::uint64_t i = 0; i < ring_size; ++i) ring[i].initialize(low_word(i, safe_bit | empty_bit), 0);
}

ring_segment::ring_segment(std::uint64_t ring_order, std::uint64_t first_value) : ring_segment(ring_order) {
  ring[0].initialize(low_word(0, safe_bit), first_value);
  tail.store(1, std::memory_order_relaxed);
}

ring_segment::~ring_segment() { ::operator delete(ring, ring_alignment); }

bool ring_segment::try_enqueue(std::uint64_t value) {
  for (;;) {
    // Relaxed: the ticket orders nothing; the cell's compare-and-swap decides.
    const std::uint64_t ticket = tail.fetch_add(1, std::memory_order_relaxed);
    if ((ticket & closed_bit) != 0) return false;
    atomic_word_pair& slot = cell(ticket);
    const std::uint64_t low = slot.low();
    const std::uint64_t high = slot.high();
    // Read after the cell (acquire): a consumer that cleared the safe bit raised head before, so a
    // producer that sees the cleared bit also sees that consumer's ticket here.
    std::uint64_t h = head.load(std::memory_order_relaxed);
    if ((low & empty_bit) != 0 && index_of(low) <= ticket && (ticket >= h || (low & safe_bit) != 0)) {
      if (slot.compare_and_swap(low, high, low_word(ticket, safe_bit), value)) return true;
      h = head.load(std::memory_order_relaxed);
    }
    // Unsigned: a ticket behind the consumers also takes a new one.
    if (ticket - h < ring_size || ticket <= h) continue;
    tail.fetch_or(closed_bit, std::memory_order_relaxed);
    return false;
  }
}

std::uint64_t ring_segment::try_dequeue() {
  unsigned rereads = 0;
  for (;;) {
    const std::uint64_t h = head.fetch_add(1, std::memory_order_relaxed);
    atomic_word_pair& slot = cell(h);
    for (;;) {
      const std::uint64_t low = slot.low();
      const std::uint64_t high = slot.high();
      const std::uint64_t index = index_of(low);
      if (index > h) break;  // a consumer of a later lap passed the cell: this ticket is lost
      if ((low & empty_bit) != 0) {
        if (ticket_of(tail.load(std::memory_order_relaxed)) >= h + 1) {
          // A producer holds this ticket or a later one: give it a little time to store.
          if (++rereads <= max_rereads) continue;
        } else {
          rereads = max_rereads + 1;
        }
        // Pass the cell: a late producer of this ticket finds it serving the next lap.
        if (slot.compare_and_swap(low, high, low_word(h + ring_size, low & (safe_bit | empty_bit)), 0)) break;
      } else if (index == h) {
        if (slot.compare_and_swap(low, high, low_word(h + ring_size, empty_bit | (low & safe_bit)), 0)) return high;
      } else {
        // A value of an earlier lap whose consumer is late: it stays for that consumer, but no
        // producer may fill the cell for a ticket that consumers have already passed.
        if (slot.compare_and_swap(low, high, low & ~safe_bit, high)) break;
      }
    }
    if (ticket_of(tail.load(std::memory_order_relaxed)) > h + 1) continue;
    repair();
    return 0;
  }
}

void ring_segment::repair() {
  for (;;) {
    std::uint64_t t = tail.load(std::memory_order_acquire);
    const std::uint64_t h = head.load(std::memory_order_acquire);
    if (tail.load(std::memory_order_acquire) != t) continue;
    // The whole tail word: a closed ring is never reopened.
    if (h <= t) return;
    if (tail.compare_exchange_strong(t, h, std::memory_order_relaxed)) return;
  }
}

}  // namespace krel::internal::lfq

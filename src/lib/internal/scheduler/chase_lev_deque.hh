#pragma once

// The work-stealing deque of one worker: the owner pushes and pops at the bottom without locks, any
// other thread steals the oldest entry at the top. The circular array doubles when it is full.
//
//   chase_lev_deque<krel::internal::task*, true> deque;
//   deque.push(task);                                  // owner
//   if (krel::internal::task* mine = deque.pop()) ...  // owner, newest first; null when empty
//   if (krel::internal::task* theirs = deque.steal()) ...   // any thread, oldest first
//
// The algorithm is Chase and Lev, "Dynamic circular work-stealing deque" (SPAA 2005); the memory
// orders are those that Lê, Pop, Cohen and Zappa Nardelli prove correct for weak memory models in
// "Correct and efficient work-stealing for weak memory models" (PPoPP 2013), with their two
// sequentially consistent fences carried by sequentially consistent operations on bottom and top
// instead: the store-load order between pop's bottom and top, and between steal's top and bottom,
// is the same, 64-bit Arm needs no barrier beyond stlr/ldar for it, and ThreadSanitizer
// understands operations but not fences.
//
// Entries are 8-byte words that are never null (a task pointer, or a small work token): an empty
// deque answers null. Replaced arrays stay allocated until the deque is destroyed, because a thief
// may still read one; so no thief can touch freed memory and no reclamation scheme is needed.
//
// One thread at a time may push and pop (the owner); a deque with several pushers needs them
// serialised by a lock around push.

#include "lib/internal/util/cache_line.hh"

#include <krel/internal/util/cpu_relax.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

template <typename T, bool Growable>
class chase_lev_deque {
  static_assert(Growable, "only the growable deque exists: a push never fails for want of room");
  static_assert(sizeof(T) == 8 && std::is_trivially_copyable_v<T>, "entries are 8-byte words");

 public:
  static constexpr std::uint32_t initial_log2_size = 12;
  // The longest pause, in spin-wait hints, between two attempts of a thief.
  static constexpr unsigned max_steal_pauses = 16;

  chase_lev_deque()
      : m_current(make_array(initial_log2_size, slots_start::unwritten)),
        m_first(m_current.load(std::memory_order_relaxed)) {}

  chase_lev_deque(const chase_lev_deque&) = delete;
  chase_lev_deque& operator=(const chase_lev_deque&) = delete;

  // Frees every array the deque ever used; entries still queued are dropped as they are.
  virtual ~chase_lev_deque() {
    for (array* next = m_first; next != nullptr;) {
      array* done = next;
      next = done->next;
      delete[] done->slots;
      delete done;
    }
  }

  // Owner only. Appends at the bottom, doubling the array first when it is full; throws
  // std::bad_alloc (the deque unchanged) when the bigger array cannot be allocated.
  void push(T entry) {
    const std::uint64_t b = m_bottom.load(std::memory_order_relaxed);
    array* a = m_current.load(std::memory_order_relaxed);
    // Top only grows, so the top this owner saw last bounds the number of entries from above; only
    // when that bound says full is top read again. Acquire, there and wherever the known top came
    // from: thieves that moved top past a slot have read it before this push may overwrite it.
    if (b >= m_known_top + a->size()) {
      m_known_top = m_top.load(std::memory_order_acquire);
      if (b >= m_known_top + a->size()) a = grow(a, m_known_top, b);
    }
    // The slot of the array the entry goes to, with that array's size: after growth the old size
    // would name the slot of the oldest entry.
    a->slot(b).store(entry, std::memory_order_relaxed);
    // Release: a thief that reads the new bottom also reads the entry (and what the pusher wrote
    // into the object it names).
    m_bottom.store(b + 1, std::memory_order_release);
  }

  // Owner only. Removes the newest entry; null when the deque is empty or a thief took the last one.
  T pop() {
    const std::uint64_t b = m_bottom.load(std::memory_order_relaxed);
    // Empty by what the owner knows (top only grows): nothing to take, and bottom is left alone,
    // whose line every thief reads. A worker whose deque stays empty pops it after every task.
    if (b <= m_known_top) return T{};
    array* a = m_current.load(std::memory_order_relaxed);
    // Sequentially consistent write, then load: a thief that has not seen the smaller bottom is
    // seen here through top, so the two never both take the entry b - 1 without the CAS below.
    // The write is a read-modify-write (on x86_64 the same xchg a sequentially consistent store
    // compiles to): it orders the load after it on every implementation, also on qemu-user, which
    // does not keep a release store and a later acquire load of 64-bit Arm in order.
    m_bottom.exchange(b - 1, std::memory_order_seq_cst);
    std::uint64_t t = m_top.load(std::memory_order_seq_cst);
    m_known_top = t;
    if (b - 1 < t) {
      // Release, like every store of bottom that thieves may read before taking an entry.
      m_bottom.store(b, std::memory_order_release);
      return T{};
    }
    const T entry = a->slot(b - 1).load(std::memory_order_relaxed);
    if (b - 1 > t) return entry;
    // The last entry: the owner and the thieves settle it on top.
    const bool won = m_top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed);
    m_bottom.store(b, std::memory_order_release);
    return won ? entry : T{};
  }

  // Any thread. Removes the oldest entry; null only when the deque is empty. A race lost to the
  // owner or another thief is retried here, after a pause that doubles with each lost race: when
  // many thieves wait for one producer, the winner of each entry takes it sooner if the others do
  // not all come back at once, and the producer keeps its lines.
  T steal() {
    unsigned pauses = 1;
    for (;;) {
      std::uint64_t t = m_top.load(std::memory_order_seq_cst);
      const std::uint64_t b = m_bottom.load(std::memory_order_seq_cst);
      if (b <= t) return T{};
      // Read after bottom: the array that holds entry t is this one or a later one (the push that
      // grew it stored it before the bottom that was read).
      array* a = m_current.load(std::memory_order_acquire);
      const T entry = a->slot(t).load(std::memory_order_relaxed);
      if (m_top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return entry;
      for (unsigned i = 0; i < pauses; ++i) krel::internal::cpu_relax();
      if (pauses < max_steal_pauses) pauses *= 2;
    }
  }

  // Any thread: whether the deque shows no entry, by sequentially consistent loads of top and then
  // bottom. Changes nothing; a snapshot (also true while the owner is taking the last entry).
  bool empty() const {
    const std::uint64_t t = m_top.load(std::memory_order_seq_cst);
    return m_bottom.load(std::memory_order_seq_cst) <= t;
  }

  // Bottom minus top, read without synchronisation: exact for the owner between its operations, a
  // snapshot for anybody else (0 while a pop has bottom one below top).
  std::size_t size() const {
    const std::uint64_t t = m_top.load(std::memory_order_relaxed);
    const std::uint64_t b = m_bottom.load(std::memory_order_relaxed);
    return b > t ? static_cast<std::size_t>(b - t) : 0;
  }

  // The number of slots of the current array; owner only.
  std::size_t capacity() const { return m_current.load(std::memory_order_relaxed)->size(); }

 private:
  struct array {
    std::uint32_t log2_size;
    std::atomic<T>* slots;
    // The array that replaced this one; only the owner and the destructor follow it.
    array* next;

    std::uint64_t size() const { return std::uint64_t{1} << log2_size; }
    // Entry i lives in slot i modulo the size.
    std::atomic<T>& slot(std::uint64_t index) const { return slots[index & (size() - 1)]; }
  };

  // A grown array's slots are zeroed: a thief that read a top older than the copied range reads a
  // slot below it, which no push wrote, before its CAS fails. The first array's are left unwritten,
  // as new memory, which every worker's deque made at start-up does not touch: a thief reads slot
  // t of the first array only when the bottom it read is above t and the array it then read is
  // still the first, so the bottom came from a push made before any growth, and the push of t (or
  // of an index with the same slot) stored that slot before it.
  enum class slots_start { unwritten, zeroed };

  // The node first, then its slots; a failure frees the node.
  static array* make_array(std::uint32_t log2_size, slots_start start = slots_start::zeroed) {
    auto node = std::make_unique<array>();
    node->log2_size = log2_size;
    const std::size_t count = std::size_t{1} << log2_size;
    // Default-initialised: std::atomic<T>'s default constructor writes nothing.
    node->slots = start == slots_start::zeroed ? new std::atomic<T>[count]() : new std::atomic<T>[count];
    node->next = nullptr;
    return node.release();
  }

  // Copies the entries t to b - 1 into an array of twice the size, at their same indices.
  array* grow(array* old, std::uint64_t t, std::uint64_t b) {
    array* bigger = make_array(old->log2_size + 1);
    for (std::uint64_t i = t; i != b; ++i)
      bigger->slot(i).store(old->slot(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Release: a thief that loads the new array also sees the copies.
    m_current.store(bigger, std::memory_order_release);
    old->next = bigger;
    return bigger;
  }

  // The oldest entry's index. Changed only by the CAS of steal and of pop's last entry; read by
  // the owner and every thief. A line of its own: thieves write it.
  alignas(krel::internal::cache_line_size) std::atomic<std::uint64_t> m_top{1};
  // One past the newest entry's index. Written by the owner only, read by thieves.
  alignas(krel::internal::cache_line_size) std::atomic<std::uint64_t> m_bottom{1};
  // The array in use. Written by the owner when it grows, read by thieves.
  std::atomic<array*> m_current;
  // A value that top had when the owner last read it: at most top. Owner only.
  std::uint64_t m_known_top = 1;
  // The first array; the chain through next holds every array ever used. Owner and destructor.
  array* m_first;
};

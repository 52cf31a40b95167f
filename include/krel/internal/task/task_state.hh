#pragma once

// The 64-bit state word of a task: life-cycle flags, a spin-lock bit, the number of unfinished
// predecessors (bits 32-55) and the reference count (bits 0-31). Every change is one atomic
// read-modify-write in sequentially consistent order, and every decision is taken on the value that
// operation returned, never on a second read.
//
//   const std::uint64_t before = t->state().lock();      // spin until the lock bit is ours
//   if (!(before & task_state::completed)) ...
//   t->state().unlock();

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstdint>
#include <string>

namespace krel::internal {

class task;

class KREL_API task_state {
 public:
  static constexpr std::uint64_t canceled = 1ull << 63;          // finished as canceled (final)
  static constexpr std::uint64_t completed = 1ull << 62;         // finished normally (final)
  static constexpr std::uint64_t running = 1ull << 61;           // the body is executing
  static constexpr std::uint64_t unlaunched = 1ull << 60;
  static constexpr std::uint64_t cancel_requested = 1ull << 59;
  static constexpr std::uint64_t in_cache = 1ull << 58;          // in the unlaunched-task cache
  static constexpr std::uint64_t locked = 1ull << 57;
  static constexpr std::uint64_t unbound = 1ull << 56;           // may never be launched
  static constexpr std::uint64_t predecessor_one = 1ull << 32;
  static constexpr std::uint64_t predecessor_mask = 0x00FFFFFF00000000ull;
  static constexpr std::uint64_t reference_mask = 0x00000000FFFFFFFFull;
  static constexpr std::uint64_t max_predecessors = 0xFFFFFF;
  // A dependence counts one predecessor and the reference its list entry holds, in one operation.
  static constexpr std::uint64_t dependence_one = predecessor_one + 1;

  // Any of these bits keeps a task from being ready; the cache and lock bits do not count.
  static constexpr std::uint64_t not_ready = 0xF9FFFFFF00000000ull;
  // For a non-cancelable task a cancel request alone does not count either.
  static constexpr std::uint64_t not_ready_non_cancelable = 0xF1FFFFFF00000000ull;
  // The bits that may be set when execution sets the running bit: lock, cache, cancel request
  // and the reference count.
  static constexpr std::uint64_t runnable = 0x0E000000FFFFFFFFull;
  // A state word at least this large has finished (completed or canceled).
  static constexpr std::uint64_t finished_threshold = completed;

  // Initial words: made by the creation layer (unlaunched, one reference), anonymous (launched,
  // one reference), and a pipeline's task (also unbound).
  static constexpr std::uint64_t initial_unlaunched = unlaunched | 1;
  static constexpr std::uint64_t initial_anonymous = 1;
  static constexpr std::uint64_t initial_unbound = unlaunched | unbound | 1;

  static constexpr std::uint32_t references(std::uint64_t word) { return static_cast<std::uint32_t>(word); }
  static constexpr std::uint32_t predecessors(std::uint64_t word) {
    return static_cast<std::uint32_t>((word & predecessor_mask) >> 32);
  }
  static constexpr bool is_finished(std::uint64_t word) { return word >= finished_threshold; }
  static constexpr bool is_ready(std::uint64_t word, bool non_cancelable) {
    return (word & not_ready) == 0 || (non_cancelable && (word & not_ready_non_cancelable) == 0);
  }

  explicit task_state(std::uint64_t initial) : m_word(initial) {}

  std::uint64_t load() const { return m_word.load(); }
  std::uint64_t fetch_add(std::uint64_t amount) { return m_word.fetch_add(amount); }
  std::uint64_t fetch_sub(std::uint64_t amount) { return m_word.fetch_sub(amount); }
  std::uint64_t fetch_or(std::uint64_t bits) { return m_word.fetch_or(bits); }
  std::uint64_t fetch_and(std::uint64_t bits) { return m_word.fetch_and(bits); }
  bool compare_exchange(std::uint64_t& expected, std::uint64_t desired) {
    return m_word.compare_exchange_strong(expected, desired);
  }

  // Takes the lock bit (pure spinning) and returns the word as it was before. While the lock is
  // held the other changes of the word (references, predecessors, the cancel request) go on.
  // A std::lock_guard holds it for a scope (with std::adopt_lock after a lock() whose word is read).
  // `added` joins the word in the same compare-and-swap (finishing adds a reference with it).
  std::uint64_t lock(std::uint64_t added = 0) {
    std::uint64_t word = m_word.load();
    for (;;) {
      if (word & locked) {
        word = m_word.load();
        continue;
      }
      if (m_word.compare_exchange_weak(word, (word | locked) + added)) return word;
    }
  }

  void unlock() {
    std::uint64_t word = m_word.load();
    while (!m_word.compare_exchange_weak(word, word & ~locked)) {
    }
  }

  // Takes the lock bit only if it is free: true, with the word as it was before, when it is now
  // the caller's. It retries only while other bits change under it, never while another holds it.
  bool try_lock(std::uint64_t& before) {
    std::uint64_t word = m_word.load();
    while (!(word & locked)) {
      if (m_word.compare_exchange_weak(word, word | locked)) {
        before = word;
        return true;
      }
    }
    return false;
  }

  // Why a predecessor could not be counted.
  enum class predecessor_refusal { none, not_unlaunched, too_many };
  // Counts one more predecessor of the unlaunched task that owns this word, with the reference
  // its predecessor's list entry holds; refuses when the task was launched or finished, or has
  // the most predecessors it can count.
  predecessor_refusal add_predecessor();
  // The fatal_exception of a refusal, which names the owner and its state.
  [[noreturn]] static void refuse_predecessor(task* owner, predecessor_refusal why);

 private:
  std::atomic<std::uint64_t> m_word;
};

static_assert(sizeof(task_state) == 8, "the state word is one 64-bit word");

namespace task_internal {

// A copy of a state word, for diagnostics.
struct KREL_API state_snapshot {
  std::uint64_t word;
  std::string to_string() const;
};

struct KREL_API state {
  // "null task*" for a null task, else the task's text form.
  static std::string get_task_description(task* t);
};

}  // namespace task_internal
}  // namespace krel::internal

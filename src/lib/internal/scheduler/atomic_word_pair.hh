#pragma once

// Two 8-byte words, 16-aligned, that change together by one 16-byte compare-and-swap: the cell of
// the lock-free queues. Each word may also be read alone; a pair read as two loads can be torn,
// which is harmless as long as every decision that commits goes through the compare-and-swap of
// both words (a torn snapshot makes it fail).
//
//   atomic_word_pair cell;
//   cell.initialize(3, 0);                               // before the cell is shared
//   std::uint64_t low = cell.low(), high = cell.high();
//   if (cell.compare_and_swap(low, high, low + 4, 42)) ...
//
// The compare-and-swap is one instruction: `lock cmpxchg16b` on x86_64 (the library and everything
// that includes this header are built with -mcx16), `ldaxp`/`stlxp` or `caspal` on 64-bit Arm.
// std::atomic of 16 bytes is not used: g++ sends it to libatomic, which reports it as not lock-free.

#include <krel/internal/util/cas16.hh>

#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the low word must be the first in memory");

namespace krel::internal {

class alignas(16) atomic_word_pair {
 public:
  // Plain stores: only for a pair that no other thread can reach yet (it is published later by a
  // release operation).
  void initialize(std::uint64_t low, std::uint64_t high) {
    __atomic_store_n(&m_words[0], low, __ATOMIC_RELAXED);
    __atomic_store_n(&m_words[1], high, __ATOMIC_RELAXED);
  }

  // Acquire: a reader that sees a word written by a compare-and-swap also sees what the writer did
  // before it.
  std::uint64_t low() const { return __atomic_load_n(&m_words[0], __ATOMIC_ACQUIRE); }
  std::uint64_t high() const { return __atomic_load_n(&m_words[1], __ATOMIC_ACQUIRE); }

  // Replaces both words when both equal the expected ones. Sequentially consistent: its release
  // half publishes everything the caller wrote before, its acquire half orders everything after.
  // On x86_64 the locked instruction is also a full fence on both sides.
  bool compare_and_swap(std::uint64_t expected_low, std::uint64_t expected_high, std::uint64_t desired_low,
                        std::uint64_t desired_high) {
    uint128 expected = join(expected_low, expected_high);
    return compare_and_swap_16(reinterpret_cast<wide_word*>(m_words), expected, join(desired_low, desired_high));
  }

 private:
  // may_alias: the 16-byte view and the two 8-byte views address the same storage.
  typedef uint128 __attribute__((may_alias)) wide_word;

  static wide_word join(std::uint64_t low, std::uint64_t high) {
    return static_cast<wide_word>(high) << 64 | low;
  }

  std::uint64_t m_words[2];
};

static_assert(sizeof(atomic_word_pair) == 16 && alignof(atomic_word_pair) == 16);

}  // namespace krel::internal

#pragma once

// The 16-byte compare-and-swap of lock-free cells whose two halves (a pointer and a counter, say)
// change together, and the matching 16-byte load:
//
//   alignas(16) volatile krel::internal::uint128 cell = 0;
//   krel::internal::uint128 seen = 0;  // any guess: a failed attempt hands back what it saw
//   while (!krel::internal::compare_and_swap_16(&cell, seen, seen + 1)) {
//   }
//
// std::atomic of 16 bytes and the __atomic builtins are not lock-free with g++ 12: they call
// libatomic, which may take a lock (and __atomic_always_lock_free(16, 0) is false on both targets).
// The __sync builtins expand to the instructions instead:
//   x86_64 (-mcx16):  one `lock cmpxchg16b`;
//   64-bit Arm:       with outline atomics (g++'s default, and what the build asks for), a call to
//                     libgcc's __aarch64_cas16_sync, which runs `caspal` on cores with the large-system
//                     extensions (LSE, ARMv8.1 and later) and an exclusive pair loop (`ldxp`/`stlxp`,
//                     then `dmb ish`) on ARMv8.0 cores; with -march=armv8.1-a, `caspal` inline.
// Either way it is a full barrier, on success and on failure alike: sequentially consistent, as the
// locked instruction is on x86_64, so that an algorithm built on it orders the same on both.

#if defined(__x86_64__) && !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16)
#error "the 16-byte compare-and-swap needs cmpxchg16b: compile with -mcx16"
#endif

namespace krel::internal {

__extension__ typedef unsigned __int128 uint128;

// Replaces *cell by `desired` if it holds `expected`, and says whether it did. When it did not,
// `expected` receives the value it saw. On an ARMv8.0 core that value comes from an exclusive pair
// load that no store confirmed, so its halves may come from two different writes: good as the
// next guess of a retry (which then fails unless the cell really holds it), but where the halves
// must belong together, read them with load_16. `cell` is 16-byte aligned, as uint128 is.
inline bool compare_and_swap_16(volatile uint128* cell, uint128& expected, uint128 desired) {
  const uint128 seen = __sync_val_compare_and_swap(cell, expected, desired);
  if (seen == expected) return true;
  expected = seen;
  return false;
}

// Reads *cell as one whole value, with the ordering of compare_and_swap_16. It is a
// read-modify-write, so the cell must be writable and its cache line is taken exclusively, as the
// compare-and-swap that usually follows takes it anyway.
inline uint128 load_16(volatile uint128* cell) {
#if defined(__x86_64__)
  // cmpxchg16b returns the whole value it compared; it stores only 0 over 0.
  return __sync_val_compare_and_swap(cell, uint128{0}, uint128{0});
#else
  // Storing back what was seen succeeds only when the cell held it as a whole at that moment.
  uint128 seen = 0;
  while (!compare_and_swap_16(cell, seen, seen)) {
  }
  return seen;
#endif
}

}  // namespace krel::internal

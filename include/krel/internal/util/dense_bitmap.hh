#pragma once

// A lock-free, growable set of small integers that hands out the lowest free number and takes
// numbers back. Group ids come from one such set:
//
//   concurrent_dense_bitmap ids;          // constant-initialised, empty
//   std::size_t id = ids.set_first();     // 0, then 1, 2, ...; the caller owns id
//   ...
//   ids.reset(id);                        // id may be handed out again
//
// The set is a singly linked list of 128-bit chunks whose first chunk lives inside the object.
// Chunks are only ever added (by a compare-and-swap on a null next pointer), never removed while the
// set lives, so a reader may follow next pointers without any lock.
//
// Threads that take and give back numbers all the time, each at once with the others, would all
// write the first chunk's cache line. A thread may instead look first in a chunk of its own, its
// home, and only when that is full search from the start; each chunk has a cache line of its own:
//
//   concurrent_dense_bitmap::chunk& mine = ids.home_chunk(3);   // once per thread: numbers 384-511
//   std::size_t id = ids.set_first(mine, 3);                     // the lowest clear bit there
//
// Ownership of a number passes through the bit itself: reset is a release, and the set_first whose
// atomic OR finds the bit clear is an acquire, so whatever the previous owner did before giving the
// number back (for a group id: destroying the group that lived in the id's slot) happens before the
// new owner's first use.
//
// Lifetime: the set's destructor frees every chunk after the first. A set that is reset from code
// running at process exit (a group released by a late static destructor or by shut-down) must outlive
// all of it; the simplest is never to destroy it, for instance by holding it in a union whose
// destructor is empty, which keeps it constant-initialised:
//
//   union ids_holder {
//     constexpr ids_holder() : ids() {}
//     ~ids_holder() {}
//     concurrent_dense_bitmap ids;
//   };

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krel::internal {

class concurrent_dense_bitmap {
 public:
  static constexpr std::size_t bits_per_word = 32;
  static constexpr std::size_t words_per_chunk = 4;
  static constexpr std::size_t bits_per_chunk = bits_per_word * words_per_chunk;

  // The size of a cache line on the targets (64-bit Arm and x86-64).
  static constexpr std::size_t chunk_alignment = 64;

  // Bits 0-31 of a chunk in word 0, ..., bits 96-127 in word 3. The link and the words have cache
  // lines of their own: the link is read by every walk through the chunk, the words are written by
  // the threads whose numbers lie in it.
  struct alignas(chunk_alignment) chunk {
    // Null at the end of the list; set once, from null, by the thread that grows the set.
    std::atomic<chunk*> next{nullptr};
    // Any thread sets bits (set_first) and clears bits it owns (reset).
    alignas(chunk_alignment) std::atomic<std::uint32_t> words[words_per_chunk]{};

    // Sets the lowest clear bit of this chunk; false when all 128 are set.
    bool set_first(std::size_t& index);
    std::size_t popcount() const;
  };

  constexpr concurrent_dense_bitmap() noexcept = default;
  ~concurrent_dense_bitmap();

  concurrent_dense_bitmap(const concurrent_dense_bitmap&) = delete;
  concurrent_dense_bitmap& operator=(const concurrent_dense_bitmap&) = delete;

  // Sets the lowest clear bit of the whole set, growing the set when every chunk is full, and
  // returns its number. Throws std::bad_alloc when a needed chunk cannot be allocated.
  std::size_t set_first();

  // Chunk `number` (bits 128 * number to 128 * number + 127), the set grown to reach it; it stays
  // while the set lives. Throws std::bad_alloc when a chunk cannot be allocated.
  chunk& home_chunk(std::size_t number);

  // Sets the lowest clear bit of `home`, which is chunk `number`, or when every bit there is set,
  // the lowest clear bit of the whole set as set_first() does; returns its number.
  std::size_t set_first(chunk& home, std::size_t number);

  // Clears bit b, which the caller owns (a number set_first returned to it).
  void reset(std::size_t b);

  bool test(std::size_t b) const;

  // The number of set bits; a snapshot while other threads change the set.
  std::size_t popcount() const;

  // The number of chunks in the list, the first included.
  std::size_t chunk_count() const;

 private:
  // The chunk that holds bit b, or null when the list does not reach it.
  const chunk* find_chunk(std::size_t b) const;
  // The chunk after `current`, linked first when there is none yet.
  static chunk& next_or_grown(chunk& current);

  chunk m_first;
};

}  // namespace krel::internal

#pragma once

// A sorted, sparse set of numbers kept as 64-bit chunks, with a hash, union and a subset test. It
// signs each group of the group lattice with the ids of the leaves the group lies in:
//
//   sparse_bitmap a, b, u;
//   a.set(3);
//   b.set(70);
//   u.set_union(a, b);          // {3, 70}: chunks (base 0, bits 0x8) and (base 64, bits 0x40)
//   u.subset(a);                // true: a's bits all lie in u
//   u.to_string();              // "[(@0 8) (@64 40) ] (hv = 2097224)"
//
// The first chunk lives inside the object, the others on the heap, owned by the object: copies are
// deep and moves take the heap chunks along. The set has no synchronisation; its users serialise
// access (the lattice's mutex).

#include <cstddef>
#include <cstdint>
#include <string>

namespace krel::internal {

class sparse_bitmap {
 public:
  static constexpr std::size_t bits_per_chunk = 64;

  // Bit i stands for the number base + i; base is a multiple of 64.
  struct chunk {
    std::uint64_t bits = 0;
    std::uint64_t base = 0;
    chunk* next = nullptr;
  };

  // The empty set: the inline chunk with no bits at base 0.
  constexpr sparse_bitmap() noexcept = default;
  ~sparse_bitmap();

  sparse_bitmap(const sparse_bitmap& other);
  sparse_bitmap& operator=(const sparse_bitmap& other);
  // The moved-from set is left empty.
  sparse_bitmap(sparse_bitmap&& other) noexcept;
  sparse_bitmap& operator=(sparse_bitmap&& other) noexcept;
  void swap(sparse_bitmap& other) noexcept;

  // Adds b; always returns true. Adding to an empty set touches only the inline chunk.
  bool set(std::size_t b);

  // Makes this set the union of a and b (either may be this set itself). When both are a single
  // chunk at base 0 the result is their OR in the inline chunk, without allocation.
  void set_union(const sparse_bitmap& a, const sparse_bitmap& b);

  // Whether other's bits all lie in this set, tested chunk by chunk: each of other's chunks must
  // meet a chunk of this set with the same base that holds its bits. An empty other set, being one
  // chunk of base 0, is a subset exactly when this set has a chunk of base 0.
  bool subset(const sparse_bitmap& other) const;

  // Equal chunk lists; the hashes are not compared.
  bool operator==(const sparse_bitmap& other) const;

  std::size_t popcount() const;

  // The sum, modulo 2^64, of bits + (base << 15) over all chunks; always up to date.
  std::uint64_t hash() const { return m_hash; }

  // "[" then "(@<base> <bits in hex>) " per chunk, then "] (hv = <hash>)".
  std::string to_string() const;

 private:
  // Links a new chunk (bits, base) between previous and next; a null previous means before the
  // inline chunk, whose contents then move to a new second chunk.
  void insert_chunk(chunk* previous, chunk* next, std::uint64_t bits, std::uint64_t base);
  void recompute_hash();
  // Frees every chunk after the inline one and leaves the set empty.
  void clear() noexcept;

  chunk m_first;
  std::uint64_t m_hash = 0;
};

inline void swap(sparse_bitmap& a, sparse_bitmap& b) noexcept { a.swap(b); }

}  // namespace krel::internal

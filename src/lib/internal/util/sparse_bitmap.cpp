/*
 * Keeps a set of numbers as a linked list of chunks in ascending order of base, each holding a
 * word of membership bits. The first chunk lives inside the object and the rest on the heap, owned
 * by the set, so a set that fits one chunk needs no allocation. Adding a number or forming a union
 * keeps the bases unique and ends by recomputing the hash. Union, subset and equality depend on
 * that order to walk two lists side by side in one pass.
 */
#include <krel/internal/util/sparse_bitmap.hh>
#include <krel/internal/util/strprintf.hh>

#include <utility>

namespace krel::internal {

namespace {

// Serves as a mask only while bits_per_chunk is a power of two.
constexpr std::uint64_t offset_mask = sparse_bitmap::bits_per_chunk - 1;
constexpr unsigned hash_base_shift = 15;

void free_chunks(sparse_bitmap::chunk* doomed) noexcept {
  while (doomed != nullptr) {
    sparse_bitmap::chunk* following = doomed->next;
    delete doomed;
    doomed = following;
  }
}

}  // namespace

sparse_bitmap::~sparse_bitmap() { free_chunks(m_first.next); }

// Delegates first, so that the destructor frees the chunks already copied if an allocation fails.
sparse_bitmap::sparse_bitmap(const sparse_bitmap& other) : sparse_bitmap() {
  m_first.bits = other.m_first.bits;
  m_first.base = other.m_first.base;
  chunk* tail = &m_first;
  for (const chunk* source = other.m_first.next; source != nullptr; source = source->next) {
    tail->next = new chunk{source->bits, source->base, nullptr};
    tail = tail->next;
  }
  m_hash = other.m_hash;
}

sparse_bitmap& sparse_bitmap::operator=(const sparse_bitmap& other) {
  if (this != &other) {
    // A failed allocation here leaves this set untouched, as the swap comes after the copy is
    // complete.
    sparse_bitmap copy(other);
    swap(copy);
  }
  return *this;
}

sparse_bitmap::sparse_bitmap(sparse_bitmap&& other) noexcept : m_first(other.m_first), m_hash(other.m_hash) {
  // The copied first chunk carries the pointer to the heap chunks, so the source is emptied;
  // otherwise both destructors would free the same list.
  other.m_first = chunk{};
  other.m_hash = 0;
}

sparse_bitmap& sparse_bitmap::operator=(sparse_bitmap&& other) noexcept {
  if (this != &other) {
    clear();
    swap(other);
  }
  return *this;
}

void sparse_bitmap::swap(sparse_bitmap& other) noexcept {
  std::swap(m_first, other.m_first);
  std::swap(m_hash, other.m_hash);
}

void sparse_bitmap::clear() noexcept {
  free_chunks(m_first.next);
  m_first = chunk{};
  m_hash = 0;
}

// Returns true even when b was already present. With 64 bits per chunk, 70 splits into base 64 and
// bit 6.
bool sparse_bitmap::set(std::size_t b) {
  const std::uint64_t bit = std::uint64_t{1} << (b & offset_mask);
  const std::uint64_t base = b & ~offset_mask;
  // An empty set fills its inline chunk instead of linking a second one behind a chunk without
  // bits.
  if (m_first.bits == 0 && m_first.next == nullptr) {
    m_first.bits = bit;
    m_first.base = base;
  } else {
    chunk* previous = nullptr;
    chunk* current = &m_first;
    while (current != nullptr && current->base < base) {
      previous = current;
      current = current->next;
    }
    if (current != nullptr && current->base == base) {
      current->bits |= bit;
    } else {
      insert_chunk(previous, current, bit, base);
    }
  }
  recompute_hash();
  return true;
}

void sparse_bitmap::insert_chunk(chunk* previous, chunk* next, std::uint64_t bits, std::uint64_t base) {
  // The new chunk belongs before the inline one, which can't be relinked, so the inline contents
  // move to the heap and are then overwritten.
  if (previous == nullptr) {
    chunk* moved = new chunk{m_first.bits, m_first.base, m_first.next};
    m_first = chunk{bits, base, moved};
  } else {
    previous->next = new chunk{bits, base, next};
  }
}

// Bits 5 at base 64 add 5 + 64 * 32768 = 2097157; the sum wraps at 64 bits.
void sparse_bitmap::recompute_hash() {
  std::uint64_t sum = 0;
  for (const chunk* current = &m_first; current != nullptr; current = current->next)
    sum += current->bits + (current->base << hash_base_shift);
  m_hash = sum;
}

void sparse_bitmap::set_union(const sparse_bitmap& a, const sparse_bitmap& b) {
  if (a.m_first.next == nullptr && b.m_first.next == nullptr && a.m_first.base == 0 && b.m_first.base == 0) {
    // Read before clear(), because a or b may be this set.
    const std::uint64_t bits = a.m_first.bits | b.m_first.bits;
    clear();
    m_first.bits = bits;
    recompute_hash();
    return;
  }
  // Merged into a fresh set, so that a or b may be this set and a failed allocation leaves this
  // set as it was.
  sparse_bitmap merged;
  chunk* tail = nullptr;
  const chunk* p = &a.m_first;
  const chunk* q = &b.m_first;
  while (p != nullptr || q != nullptr) {
    chunk produced;
    if (p != nullptr && q != nullptr && p->base == q->base) {
      produced = chunk{p->bits | q->bits, p->base, nullptr};
      p = p->next;
      q = q->next;
    } else if (q == nullptr || (p != nullptr && p->base < q->base)) {
      produced = chunk{p->bits, p->base, nullptr};
      p = p->next;
    } else {
      produced = chunk{q->bits, q->base, nullptr};
      q = q->next;
    }
    // Only an empty operand has a chunk without bits; copying it would make the union differ
    // (by operator==) from the same set built by set().
    if (produced.bits == 0) continue;
    if (tail == nullptr) {
      merged.m_first = produced;
      tail = &merged.m_first;
    } else {
      tail->next = new chunk(produced);
      tail = tail->next;
    }
  }
  merged.recompute_hash();
  *this = std::move(merged);
}

// Asks whether other lies within this set, not the reverse: {1, 2}.subset({1}) is true. A base
// that only other has makes p run out first, which gives false.
bool sparse_bitmap::subset(const sparse_bitmap& other) const {
  const chunk* p = &m_first;
  const chunk* q = &other.m_first;
  while (p != nullptr && q != nullptr) {
    if (p->base == q->base) {
      if ((q->bits & ~p->bits) != 0) return false;
      p = p->next;
      q = q->next;
    } else {
      p = p->next;
    }
  }
  return q == nullptr;
}

// Compares the chunks themselves and doesn't consult the hash.
bool sparse_bitmap::operator==(const sparse_bitmap& other) const {
  const chunk* p = &m_first;
  const chunk* q = &other.m_first;
  for (; p != nullptr && q != nullptr; p = p->next, q = q->next)
    if (p->bits != q->bits || p->base != q->base) return false;
  return p == nullptr && q == nullptr;
}

std::size_t sparse_bitmap::popcount() const {
  std::size_t count = 0;
  for (const chunk* current = &m_first; current != nullptr; current = current->next)
    count += static_cast<std::size_t>(__builtin_popcountll(current->bits));
  return count;
}

// The bits print in hexadecimal: {1, 3} gives "[(@0 a) ] (hv = 10)".
std::string sparse_bitmap::to_string() const {
  std::string text = "[";
  for (const chunk* current = &m_first; current != nullptr; current = current->next)
    text += strprintf("(@%zu %zx) ", static_cast<std::size_t>(current->base),
                      static_cast<std::size_t>(current->bits));
  text += strprintf("] (hv = %zu)", static_cast<std::size_t>(m_hash));
  return text;
}

}  // namespace krel::internal

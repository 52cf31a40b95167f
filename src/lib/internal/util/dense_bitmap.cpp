#include <krel/internal/util/dense_bitmap.hh>

#include <cassert>

namespace krel::internal {

namespace {

constexpr std::uint32_t full_word = ~std::uint32_t{0};

}  // namespace

bool concurrent_dense_bitmap::chunk::set_first(std::size_t& index) {
  for (std::size_t word = 0; word < words_per_chunk; ++word) {
    // Relaxed: the value only proposes a candidate; the OR below decides who owns it.
    std::uint32_t seen = words[word].load(std::memory_order_relaxed);
    while (seen != full_word) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(~seen));
      const std::uint32_t mask = std::uint32_t{1} << bit;
      // Acquire: pairs with the release in reset, so the previous owner's use of the number
      // happens before ours. Only the one bit of the old value is looked at, which makes the OR
      // a single bit-test-and-set where the processor has one, instead of a retried exchange.
      if ((words[word].fetch_or(mask, std::memory_order_acquire) & mask) == 0) {
        index = bit + bits_per_word * word;
        return true;
      }
      // Another thread took this bit: the next candidate is higher.
      seen = words[word].load(std::memory_order_relaxed) | mask;
    }
  }
  return false;
}

std::size_t concurrent_dense_bitmap::chunk::popcount() const {
  std::size_t count = 0;
  for (const auto& word : words)
    count += static_cast<std::size_t>(__builtin_popcount(word.load(std::memory_order_relaxed)));
  return count;
}

concurrent_dense_bitmap::~concurrent_dense_bitmap() {
  chunk* doomed = m_first.next.load(std::memory_order_acquire);
  while (doomed != nullptr) {
    chunk* following = doomed->next.load(std::memory_order_relaxed);
    delete doomed;
    doomed = following;
  }
  // A use after destruction (which is already a fault of its caller) then finds a one-chunk set
  // instead of freed memory.
  m_first.next.store(nullptr, std::memory_order_relaxed);
}

concurrent_dense_bitmap::chunk& concurrent_dense_bitmap::next_or_grown(chunk& current) {
  // Acquire: a chunk another thread linked is seen zeroed.
  chunk* following = current.next.load(std::memory_order_acquire);
  if (following != nullptr) return *following;
  chunk* grown = new chunk();
  // Release on success publishes the zeroed chunk; acquire on failure reads the winner's.
  if (current.next.compare_exchange_strong(following, grown, std::memory_order_acq_rel, std::memory_order_acquire))
    return *grown;
  delete grown;
  return *following;
}

std::size_t concurrent_dense_bitmap::set_first() {
  chunk* current = &m_first;
  for (std::size_t chunk_number = 0;; ++chunk_number) {
    std::size_t index;
    if (current->set_first(index)) return index + bits_per_chunk * chunk_number;
    current = &next_or_grown(*current);
  }
}

concurrent_dense_bitmap::chunk& concurrent_dense_bitmap::home_chunk(std::size_t number) {
  chunk* current = &m_first;
  for (; number > 0; --number) current = &next_or_grown(*current);
  return *current;
}

std::size_t concurrent_dense_bitmap::set_first(chunk& home, std::size_t number) {
  std::size_t index;
  if (home.set_first(index)) return index + bits_per_chunk * number;
  return set_first();
}

const concurrent_dense_bitmap::chunk* concurrent_dense_bitmap::find_chunk(std::size_t b) const {
  const chunk* current = &m_first;
  for (std::size_t hops = b / bits_per_chunk; hops > 0 && current != nullptr; --hops)
    current = current->next.load(std::memory_order_acquire);
  return current;
}

void concurrent_dense_bitmap::reset(std::size_t b) {
  auto* holder = const_cast<chunk*>(find_chunk(b));
  if (holder == nullptr) return;
  const std::size_t in_chunk = b % bits_per_chunk;
  const std::uint32_t mask = std::uint32_t{1} << (in_chunk % bits_per_word);
  // Release: hands the number over to the next set_first that takes it.
  const std::uint32_t before =
      holder->words[in_chunk / bits_per_word].fetch_and(~mask, std::memory_order_release);
  assert((before & mask) != 0 && "only a number that set_first handed out is given back");
  (void)before;
}

bool concurrent_dense_bitmap::test(std::size_t b) const {
  const chunk* holder = find_chunk(b);
  if (holder == nullptr) return false;
  const std::size_t in_chunk = b % bits_per_chunk;
  // Acquire: a caller that sees the bit clear may rely on the last owner's release.
  return (holder->words[in_chunk / bits_per_word].load(std::memory_order_acquire) >>
          (in_chunk % bits_per_word)) & 1u;
}

std::size_t concurrent_dense_bitmap::popcount() const {
  std::size_t count = 0;
  for (const chunk* current = &m_first; current != nullptr;
       current = current->next.load(std::memory_order_acquire))
    count += current->popcount();
  return count;
}

std::size_t concurrent_dense_bitmap::chunk_count() const {
  std::size_t count = 0;
  for (const chunk* current = &m_first; current != nullptr;
       current = current->next.load(std::memory_order_acquire))
    ++count;
  return count;
}

}  // namespace krel::internal

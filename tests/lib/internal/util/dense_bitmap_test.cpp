#include <krel/internal/util/dense_bitmap.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using krel::internal::concurrent_dense_bitmap;

// The process-wide id set is zeroed by its static initialiser, before any dynamic initialiser runs
// (start-up is one); a set that needed dynamic initialisation would not compile here.
#if defined(__clang__)
[[clang::require_constant_initialization]]
#else
__constinit
#endif
concurrent_dense_bitmap constant_initialised;

TEST(DenseBitmap, HandsOutTheLowestFreeNumber) {
  concurrent_dense_bitmap ids;
  for (std::size_t expected = 0; expected < 4; ++expected) EXPECT_EQ(ids.set_first(), expected);
  ids.reset(1);
  EXPECT_FALSE(ids.test(1));
  EXPECT_EQ(ids.set_first(), 1u);
  EXPECT_EQ(ids.set_first(), 4u);
  EXPECT_EQ(ids.popcount(), 5u);
}

TEST(DenseBitmap, StaticSetStartsEmpty) {
  EXPECT_EQ(constant_initialised.popcount(), 0u);
  EXPECT_EQ(constant_initialised.chunk_count(), 1u);
  EXPECT_FALSE(constant_initialised.test(0));
}

// 129 numbers fill the first chunk and start a second; numbers given back in any word of either
// chunk are handed out again, lowest first.
TEST(DenseBitmap, GrowsByAChunkAndReusesNumbersInEveryWord) {
  concurrent_dense_bitmap ids;
  for (std::size_t expected = 0; expected < 128; ++expected) ASSERT_EQ(ids.set_first(), expected);
  EXPECT_EQ(ids.chunk_count(), 1u);
  EXPECT_FALSE(ids.test(128));
  EXPECT_EQ(ids.set_first(), 128u);
  EXPECT_EQ(ids.chunk_count(), 2u);
  EXPECT_TRUE(ids.test(127));
  EXPECT_TRUE(ids.test(128));
  EXPECT_EQ(ids.popcount(), 129u);

  const std::vector<std::size_t> given_back = {128, 100, 63, 40, 31, 0};
  for (std::size_t id : given_back) ids.reset(id);
  EXPECT_EQ(ids.popcount(), 129u - given_back.size());
  for (auto id = given_back.rbegin(); id != given_back.rend(); ++id) EXPECT_EQ(ids.set_first(), *id);
  EXPECT_EQ(ids.set_first(), 129u);
  EXPECT_EQ(ids.chunk_count(), 2u);
}

TEST(DenseBitmap, NumbersBeyondTheLastChunkAreClearAndResetIgnoresThem) {
  concurrent_dense_bitmap ids;
  ids.set_first();
  EXPECT_FALSE(ids.test(500));
  ids.reset(500);
  EXPECT_EQ(ids.popcount(), 1u);
  EXPECT_EQ(ids.chunk_count(), 1u);
  EXPECT_TRUE(ids.test(0));
}

// A thread with a home chunk takes the lowest free number there; once the home is full it takes the
// lowest free number of the whole set, as a thread without one does.
TEST(DenseBitmap, AHomeChunkIsSearchedFirstThenTheWholeSet) {
  concurrent_dense_bitmap ids;
  EXPECT_EQ(ids.set_first(), 0u);
  concurrent_dense_bitmap::chunk& home = ids.home_chunk(2);
  EXPECT_EQ(ids.chunk_count(), 3u) << "grown to reach the home";
  for (std::size_t expected = 256; expected < 384; ++expected) ASSERT_EQ(ids.set_first(home, 2), expected);
  EXPECT_EQ(ids.set_first(home, 2), 1u) << "a full home sends the search to the start";
  ids.reset(300);
  EXPECT_EQ(ids.set_first(home, 2), 300u);
  EXPECT_EQ(&ids.home_chunk(2), &home);
  EXPECT_EQ(&ids.home_chunk(0), &ids.home_chunk(0));
  EXPECT_EQ(ids.set_first(ids.home_chunk(0), 0), 2u);
  EXPECT_EQ(ids.popcount(), 131u);
}

// What other threads write to the numbers of a chunk never shares a cache line with what a walk
// through the chunk reads, nor with another chunk's numbers.
TEST(DenseBitmap, ChunkLinksAndNumbersLieOnCacheLinesOfTheirOwn) {
  using chunk = concurrent_dense_bitmap::chunk;
  constexpr std::size_t line = concurrent_dense_bitmap::chunk_alignment;
  EXPECT_EQ(alignof(chunk), line);
  EXPECT_GE(offsetof(chunk, words), line);
  EXPECT_EQ(sizeof(chunk) % line, 0u);
}

// Starts `count` threads at once on `body(thread_number)` and joins them.
template <typename Body>
void run_together(unsigned count, Body body) {
  std::atomic<unsigned> waiting{count};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t)
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      body(t);
    });
  for (auto& thread : threads) thread.join();
}

constexpr unsigned thread_count = 8;
constexpr std::size_t ids_per_thread = 1000;
constexpr std::size_t total_ids = thread_count * ids_per_thread;
// 8000 numbers fill 62 chunks and start a 63rd.
constexpr std::size_t chunks_for_total = (total_ids + 127) / 128;

// Every chunk is grown while other threads race to grow it too: exactly one of each is linked (the
// losers' chunks are freed, which the leak checker sees), and no number is handed out twice.
TEST(DenseBitmap, ConcurrentTakersGetDistinctDenseNumbers) {
  for (int round = 0; round < 10; ++round) {
    concurrent_dense_bitmap ids;
    std::vector<std::vector<std::size_t>> taken(thread_count);
    run_together(thread_count, [&](unsigned t) {
      for (std::size_t i = 0; i < ids_per_thread; ++i) taken[t].push_back(ids.set_first());
    });
    std::vector<std::size_t> all;
    for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), total_ids);
    for (std::size_t i = 0; i < total_ids; ++i) ASSERT_EQ(all[i], i) << "round " << round;
    EXPECT_EQ(ids.popcount(), total_ids);
    EXPECT_EQ(ids.chunk_count(), chunks_for_total);
  }
}

// Threads give numbers back and take new ones while the others do the same. A number is owned by
// one thread at a time (the relaxed owner marks order nothing, so only the set's own
// release/acquire hand-over orders the plain writes to a number's payload: a weaker hand-over is a
// race the thread sanitizer reports).
//
// While numbers are given back, "lowest free" holds only per word looked at: a taker may pass a
// word that was full when it looked and was freed behind it, so numbers can land above 8000 here.
// Far above is impossible in practice, since only 8000 bits are ever set at once.
TEST(DenseBitmap, ConcurrentResetAndRetakeHandsEachNumberToOneOwner) {
  constexpr std::size_t capacity = 4 * total_ids;
  concurrent_dense_bitmap ids;
  std::unique_ptr<std::atomic<int>[]> owned(new std::atomic<int>[capacity]());
  std::vector<unsigned> payload(capacity, 0);
  std::vector<std::vector<std::size_t>> held(thread_count);
  std::atomic<int> duplicates{0};
  std::atomic<int> out_of_range{0};

  auto take = [&](unsigned t) {
    const std::size_t id = ids.set_first();
    if (id >= capacity) {
      out_of_range.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (owned[id].exchange(1, std::memory_order_relaxed) != 0) duplicates.fetch_add(1, std::memory_order_relaxed);
    payload[id] = t;
    held[t].push_back(id);
  };

  run_together(thread_count, [&](unsigned t) {
    for (std::size_t i = 0; i < ids_per_thread; ++i) take(t);
    auto& mine = held[t];
    for (std::size_t round = 0; round < 5000 && !mine.empty(); ++round) {
      const std::size_t slot = round % mine.size();
      const std::size_t id = mine[slot];
      if (payload[id] != t) duplicates.fetch_add(1, std::memory_order_relaxed);
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(slot));
      owned[id].store(0, std::memory_order_relaxed);
      ids.reset(id);
      take(t);
    }
  });

  EXPECT_EQ(duplicates.load(), 0);
  ASSERT_EQ(out_of_range.load(), 0);
  std::size_t still_held = 0;
  for (unsigned t = 0; t < thread_count; ++t) {
    still_held += held[t].size();
    for (std::size_t id : held[t]) {
      EXPECT_TRUE(ids.test(id));
      EXPECT_EQ(payload[id], t);
    }
  }
  EXPECT_EQ(still_held, total_ids);
  EXPECT_EQ(ids.popcount(), total_ids);
  EXPECT_GE(ids.chunk_count(), chunks_for_total);
}

// Threads with homes of their own, and threads without, take and give back numbers at once: each
// number has one owner at a time, and a thread whose home has room takes its numbers there.
TEST(DenseBitmap, ThreadsWithHomesTakeDistinctNumbers) {
  constexpr std::size_t held_per_thread = 40;
  concurrent_dense_bitmap ids;
  std::unique_ptr<std::atomic<int>[]> owned(new std::atomic<int>[128 * (thread_count + 2)]());
  std::atomic<int> duplicates{0}, outside_home{0};
  run_together(thread_count, [&](unsigned t) {
    const bool homed = t % 2 == 1;
    concurrent_dense_bitmap::chunk& home = ids.home_chunk(t + 1);
    std::vector<std::size_t> mine;
    for (std::size_t round = 0; round < 20000; ++round) {
      const std::size_t id = homed ? ids.set_first(home, t + 1) : ids.set_first();
      if (owned[id].exchange(1, std::memory_order_relaxed) != 0) duplicates.fetch_add(1);
      if (homed && id / 128 != t + 1) outside_home.fetch_add(1);
      mine.push_back(id);
      if (mine.size() == held_per_thread) {
        for (std::size_t given : mine) {
          owned[given].store(0, std::memory_order_relaxed);
          ids.reset(given);
        }
        mine.clear();
      }
    }
    for (std::size_t given : mine) {
      owned[given].store(0, std::memory_order_relaxed);
      ids.reset(given);
    }
  });
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(outside_home.load(), 0) << "no home was ever full";
  EXPECT_EQ(ids.popcount(), 0u);
}

}  // namespace

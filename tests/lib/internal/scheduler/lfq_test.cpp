#include "lib/internal/scheduler/lfq.hh"

#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace krel::internal {
class task;
}

namespace {

using krel::internal::task;
using krel::internal::lfq::ring_segment;
using queue_type = krel::internal::lfq::lfq<task*>;

constexpr std::uint64_t ring_size = std::uint64_t{1} << ring_segment::default_order;
constexpr std::uint64_t safe = ring_segment::safe_bit;
constexpr std::uint64_t empty = ring_segment::empty_bit;

task* entry(std::uint64_t value) { return reinterpret_cast<task*>(static_cast<std::uintptr_t>(value)); }
std::uint64_t value_of(task* taken) { return reinterpret_cast<std::uintptr_t>(taken); }
std::uint64_t low_word(std::uint64_t index, std::uint64_t flags) { return index << 2 | flags; }

TEST(Lfq, EntriesLeaveInArrivalOrder) {
  queue_type queue;
  for (std::uint64_t v : {3u, 1024u, 1025u, 77u}) queue.enqueue(entry(v));
  for (std::uint64_t v : {3u, 1024u, 1025u, 77u}) EXPECT_EQ(value_of(queue.dequeue()), v);
  EXPECT_EQ(queue.dequeue(), nullptr);
}

TEST(Lfq, DequeueOnAnEmptyQueueLeavesTailAtLeastHead) {
  queue_type queue;
  ring_segment* ring = queue.head_segment();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(queue.dequeue(), nullptr);
    EXPECT_GE(ring->tail.load(), ring->head.load());
  }
  queue.enqueue(entry(9));
  EXPECT_EQ(value_of(queue.dequeue()), 9u);
  EXPECT_EQ(queue.dequeue(), nullptr);
  EXPECT_GE(ring->tail.load(), ring->head.load());
  EXPECT_EQ(ring->next.load(), nullptr);
}

// A full ring is closed by the producer that finds no room, and the ring it appends holds its entry
// at ticket 0. Consumers drain the old ring before they move on.
TEST(Lfq, FullRingClosesAndTheAppendedRingTakesTicketZero) {
  queue_type queue;
  ring_segment* first = queue.first_segment();
  for (std::uint64_t v = 1; v <= ring_size; ++v) queue.enqueue(entry(v));
  EXPECT_EQ(first->tail.load() & ring_segment::closed_bit, 0u);
  EXPECT_EQ(first->next.load(), nullptr);

  queue.enqueue(entry(ring_size + 1));
  EXPECT_NE(first->tail.load() & ring_segment::closed_bit, 0u);
  ring_segment* second = first->next.load();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(queue.tail_segment(), second);
  EXPECT_EQ(second->cell(0).low(), low_word(0, safe));
  EXPECT_EQ(second->cell(0).high(), ring_size + 1);

  for (std::uint64_t v = 1; v <= ring_size; ++v) {
    ASSERT_EQ(value_of(queue.dequeue()), v);
    ASSERT_EQ(queue.head_segment(), first);
  }
  EXPECT_EQ(value_of(queue.dequeue()), ring_size + 1);
  EXPECT_EQ(queue.head_segment(), second);
  EXPECT_EQ(queue.dequeue(), nullptr);
  // Once closed, a ring stays closed.
  EXPECT_NE(first->tail.load() & ring_segment::closed_bit, 0u);
}

// A producer that has taken its ticket but not stored yet: the consumer of that ticket waits for it
// a while, then moves the cell on to its next lap; the late producer's store would fail, and the
// next producer's ticket is the one after.
TEST(Lfq, ConsumerPassesTheCellOfAStalledProducer) {
  queue_type queue;
  ring_segment* ring = queue.head_segment();
  ring->tail.fetch_add(1);

  EXPECT_EQ(queue.dequeue(), nullptr);
  EXPECT_EQ(ring->cell(0).low(), low_word(ring_size, safe | empty));
  EXPECT_FALSE(ring->cell(0).compare_and_swap(low_word(0, safe | empty), 0, low_word(0, safe), 5));

  queue.enqueue(entry(5));
  EXPECT_EQ(ring->cell(1).low(), low_word(1, safe));
  EXPECT_EQ(ring->cell(1).high(), 5u);
  EXPECT_EQ(value_of(queue.dequeue()), 5u);
}

// On a ring of two cells, a consumer meets a value of an earlier lap whose consumer is late: it
// leaves the value and marks the cell unsafe. When the late consumer has taken it, no producer may
// refill the cell for a ticket that another consumer already holds.
TEST(RingSegment, UnsafeCellIsNotRefilledForATicketConsumersHavePassed) {
  ring_segment ring(1);
  ASSERT_TRUE(ring.try_enqueue(10));  // ticket 0, cell 0
  ring.head.fetch_add(1);             // the consumer of ticket 0 is late

  EXPECT_EQ(ring.try_dequeue(), 0u);  // ticket 1: nothing stored yet; cell 1 moves to ticket 3
  ASSERT_TRUE(ring.try_enqueue(11));  // ticket 2 finds 10 in cell 0; ticket 3 stores into cell 1
  EXPECT_EQ(ring.cell(1).low(), low_word(3, safe));

  EXPECT_EQ(ring.try_dequeue(), 11u);  // ticket 2 marks cell 0 unsafe, ticket 3 takes 11
  EXPECT_EQ(ring.cell(0).low(), low_word(0, 0));
  EXPECT_EQ(ring.cell(0).high(), 10u);

  // The late consumer of ticket 0 takes its value as any consumer does.
  ASSERT_TRUE(ring.cell(0).compare_and_swap(low_word(0, 0), 10, low_word(2, empty), 0));
  ring.head.fetch_add(1);  // another consumer holds ticket 4 and has not reached cell 0 yet

  ASSERT_TRUE(ring.try_enqueue(12));  // ticket 4 would be lost in the unsafe cell 0: ticket 5 instead
  EXPECT_EQ(ring.cell(0).low(), low_word(2, empty));
  EXPECT_EQ(ring.cell(1).low(), low_word(5, safe));
  EXPECT_EQ(ring.try_dequeue(), 12u);
}

// A queue made without a ring is empty, and its first enqueue makes the first ring, which holds the
// entry at ticket 0 as an appended ring does.
TEST(LfqFirstRingOnDemand, TheFirstEnqueueMakesTheFirstRing) {
  queue_type queue(krel::internal::lfq::first_ring_on_demand);
  EXPECT_EQ(queue.first_segment(), nullptr);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.dequeue(), nullptr);

  queue.enqueue(entry(5));
  ring_segment* first = queue.first_segment();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(queue.head_segment(), first);
  EXPECT_EQ(queue.tail_segment(), first);
  EXPECT_EQ(first->cell(0).low(), low_word(0, safe));
  EXPECT_EQ(first->cell(0).high(), 5u);
  EXPECT_FALSE(queue.empty());
  queue.enqueue(entry(6));
  EXPECT_EQ(value_of(queue.dequeue()), 5u);
  EXPECT_EQ(value_of(queue.dequeue()), 6u);
  EXPECT_EQ(queue.dequeue(), nullptr);
  EXPECT_EQ(first->next.load(), nullptr);
}

// Producers that all find the queue without a ring make one each, and consumers look at it
// meanwhile: one ring wins, the others are freed (the leak checker sees a lost one), and every
// entry arrives exactly once.
TEST(LfqFirstRingOnDemand, FirstEnqueuesAtOnce) {
  constexpr int producers = 6;
  constexpr int consumers = 2;
  constexpr std::uint64_t per_producer = 40;
  const int rounds = static_cast<int>(krel_test::stress_size(300));
  for (int round = 0; round < rounds; ++round) {
    queue_type queue(krel::internal::lfq::first_ring_on_demand);
    krel_test::start_line start(producers + consumers);
    std::atomic<int> producers_left{producers};
    std::vector<std::vector<std::uint64_t>> taken(consumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&, p] {
        start.arrive();
        for (std::uint64_t i = 1; i <= per_producer; ++i) queue.enqueue(entry(p * per_producer + i));
        producers_left.fetch_sub(1, std::memory_order_release);
      });
    for (int k = 0; k < consumers; ++k)
      threads.emplace_back([&, mine = &taken[k]] {
        start.arrive();
        for (;;) {
          const bool producing = producers_left.load(std::memory_order_acquire) != 0;
          if (task* one = queue.dequeue()) {
            mine->push_back(value_of(one));
          } else if (!producing) {
            break;
          }
        }
      });
    for (std::thread& thread : threads) thread.join();
    krel_test::expect_each_taken_once(taken, producers * per_producer);
    ASSERT_NE(queue.first_segment(), nullptr);
    EXPECT_EQ(queue.head_segment(), queue.first_segment());
    EXPECT_EQ(queue.tail_segment(), queue.first_segment());
    EXPECT_EQ(queue.first_segment()->next.load(), nullptr);
    if (testing::Test::HasFailure()) break;
  }
}

// Producers and consumers at once; with a gate, the consumers start only once the queue holds three
// rings' worth, so that they drain closed rings while producers append. Every value arrives exactly
// once, and each consumer sees each producer's values in the order they were enqueued.
struct mpmc_case {
  int producers;
  int consumers;
  bool gate;
};

void PrintTo(const mpmc_case& c, std::ostream* out) {
  *out << c.producers << " producers, " << c.consumers << " consumers" << (c.gate ? ", backlogged" : "");
}

class LfqStress : public testing::TestWithParam<mpmc_case> {};

TEST_P(LfqStress, EveryEntryArrivesOnceAndInOrderPerProducer) {
  const mpmc_case& c = GetParam();
  const std::uint64_t per_producer = krel_test::stress_size(800000) / c.producers;
  const std::uint64_t total = per_producer * c.producers;
  const std::uint64_t gate = c.gate ? std::min<std::uint64_t>(3 * ring_size + 100, total) : 0;
  queue_type queue;
  std::atomic<std::uint64_t> enqueued{0};
  // Lowered by each producer after its last enqueue (release): a consumer that then finds the queue
  // empty has seen everything, so a lost entry shows in the accounting rather than as a hang.
  std::atomic<int> producers_left{c.producers};

  std::vector<std::thread> threads;
  for (int p = 0; p < c.producers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t seq = 1; seq <= per_producer; ++seq) {
        queue.enqueue(entry(static_cast<std::uint64_t>(p) << 32 | seq));
        enqueued.fetch_add(1, std::memory_order_relaxed);
      }
      producers_left.fetch_sub(1, std::memory_order_release);
    });
  }
  std::vector<std::vector<std::uint64_t>> received(c.consumers);
  for (int k = 0; k < c.consumers; ++k) {
    threads.emplace_back([&, mine = &received[k]] {
      krel_test::wait_until([&] { return enqueued.load(std::memory_order_relaxed) >= gate; });
      for (;;) {
        const bool producing = producers_left.load(std::memory_order_acquire) != 0;
        if (task* taken = queue.dequeue()) {
          mine->push_back(value_of(taken));
        } else if (!producing) {
          break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::vector<std::uint8_t>> times(c.producers, std::vector<std::uint8_t>(per_producer + 1, 0));
  std::uint64_t foreign = 0, out_of_order = 0;
  for (const std::vector<std::uint64_t>& one : received) {
    std::vector<std::uint64_t> last_seq(c.producers, 0);
    for (std::uint64_t v : one) {
      const std::uint64_t p = v >> 32, seq = v & 0xffffffffu;
      if (p >= static_cast<std::uint64_t>(c.producers) || seq == 0 || seq > per_producer) {
        ++foreign;
        continue;
      }
      if (seq <= last_seq[p]) ++out_of_order;
      last_seq[p] = seq;
      if (times[p][seq] < 255) ++times[p][seq];
    }
  }
  std::uint64_t lost = 0, duplicated = 0;
  for (const std::vector<std::uint8_t>& producer : times)
    for (std::uint64_t seq = 1; seq <= per_producer; ++seq) {
      lost += producer[seq] == 0;
      duplicated += producer[seq] > 1;
    }
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(queue.dequeue(), nullptr);
  if (c.gate) {
    EXPECT_NE(queue.first_segment()->next.load(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, LfqStress,
                         testing::Values(mpmc_case{8, 8, true}, mpmc_case{8, 1, true}, mpmc_case{1, 8, false},
                                         mpmc_case{4, 4, false}),
                         [](const testing::TestParamInfo<mpmc_case>& param_info) {
                           return std::to_string(param_info.param.producers) + "Producers" +
                                  std::to_string(param_info.param.consumers) + "Consumers" +
                                  (param_info.param.gate ? "Backlogged" : "");
                         });

}  // namespace

#include "lib/internal/scheduler/stealing.hh"

#include <krel/events.hh>
#include <krel/internal/util/random.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using krel::internal::random_seed;
using krel::internal::task;
using krel::internal::task_domain;
using krel::internal::task_queue;
using krel::internal::task_queue_list;

task* entry(std::uint64_t value) { return reinterpret_cast<task*>(static_cast<std::uintptr_t>(value)); }

// The orders recomputed from the rules: seeds drawn one after another from 5489 with
// x' = 16807 x mod (2^31 - 1); each worker's ids 4, 5, ... without its own, shuffled from the end
// with j = (next state) mod (i + 1).
std::vector<std::vector<std::uint64_t>> expected_orders(std::uint64_t n) {
  std::vector<std::vector<std::uint64_t>> orders;
  std::uint64_t seed = 5489;
  for (std::uint64_t k = 0; k < n; ++k) {
    seed = seed * 16807 % 2147483647;
    std::uint64_t x = seed;
    std::vector<std::uint64_t> order;
    for (std::uint64_t id = 4; id < n + 5; ++id)
      if (id != k + 5) order.push_back(id);
    for (std::uint64_t i = n - 1; i >= 1; --i) {
      x = x * 16807 % 2147483647;
      std::swap(order[i], order[x % (i + 1)]);
    }
    orders.push_back(order);
  }
  return orders;
}

TEST(StealOrder, FollowsTheSeedSourceFromItsFixedStart) {
  for (std::uint64_t n : {1, 2, 4, 15}) {
    random_seed::reset(0);
    task_queue_list queues(n);
    const std::vector<std::vector<std::uint64_t>> expected = expected_orders(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      std::unique_ptr<task_queue> made(krel::internal::make_task_queue(queues, random_seed::get()));
      EXPECT_EQ(made->steal_id, k + 5);
      EXPECT_EQ(made->steal_order, expected[k]) << "worker " << k << " of " << n;
      EXPECT_EQ(made->resume_position, 0u);
    }
  }
  random_seed::reset(0);
  task_queue_list one(1);
  std::unique_ptr<task_queue> only(krel::internal::make_task_queue(one, random_seed::get()));
  EXPECT_EQ(only->steal_order, std::vector<std::uint64_t>{4});
}

// A predicate that lets the stealing pass run a given number of times, and can act at each call.
struct test_loop {
  std::atomic<bool>* running_flag;
  std::atomic<int>* calls;
  int passes;  // loop() is true for this many calls
  std::function<void(int)> at_call = [](int) {};
  bool running() const { return running_flag->load(); }
  bool operator()() const {
    const int call = calls->fetch_add(1) + 1;
    at_call(call);
    return call <= passes;
  }
  bool resume_waiter(bool) const { return false; }  // no waiter is ever posted
  bool resume_posted() const { return false; }
};

class Stealing : public ::testing::Test {
 protected:
  Stealing() : queues(2), mine(queues, 0, 1, {4, 6}) {
    watch = krel::events::add_callback<krel::events::task_stolen>([this](const krel::events::task_stolen& r) {
      const std::lock_guard<std::mutex> hold(stolen_mutex);
      stolen.emplace_back(r.entry, r.victim_steal_id);
    });
  }
  ~Stealing() override { krel::events::remove_callback(watch); }

  // One pass at most (the sleep step finds the predicate false); the entry taken, or 0.
  std::uint64_t steal_once(task_domain domain) {
    std::atomic<int> calls{0};
    task* taken = nullptr;
    const std::uint64_t result = queues.steal_from_another(test_loop{&running, &calls, 1}, mine, taken, domain);
    return result != 0 ? reinterpret_cast<std::uintptr_t>(taken) : 0;
  }

  task_queue_list queues;
  task_queue mine;
  std::atomic<bool> running{true};
  // Two workers steal in some tests.
  std::mutex stolen_mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stolen;
  krel::events::registration watch;
};

TEST_F(Stealing, DomainsChooseTheLockFreeQueuesTheyTake) {
  struct row {
    task_domain domain;
    std::vector<std::uint64_t> taken;  // in order, from {big 2001, little 2002, shared 2000}
  };
  for (const row& r : {row{task_domain::any_core, {2001, 2002, 2000}}, row{task_domain::big_cores, {2001, 2000}},
                       row{task_domain::little_cores, {2002, 2000}}, row{task_domain::zentrix, {}}}) {
    queues.shared_queue.enqueue(entry(2000));
    queues.big_queue.enqueue(entry(2001));
    queues.little_queue.enqueue(entry(2002));
    std::vector<std::uint64_t> taken;
    while (const std::uint64_t value = steal_once(r.domain)) taken.push_back(value);
    EXPECT_EQ(taken, r.taken) << "domain " << static_cast<int>(r.domain);
    while (queues.shared_queue.dequeue() || queues.big_queue.dequeue() || queues.little_queue.dequeue()) {
    }
  }
}

TEST_F(Stealing, ReportsTheVictimAndResumesAtTheLastDequeVictim) {
  queues.deque_of(6).push(entry(3006));
  queues.deque_of(6).push(entry(3007));
  queues.main_deque.push(entry(3004));
  queues.big_queue.enqueue(entry(3001));
  // The order is {4, 6}: the main deque first, then deque 6, where the walk stays.
  EXPECT_EQ(steal_once(task_domain::any_core), 3004u);
  EXPECT_EQ(mine.resume_position, 0u);
  EXPECT_EQ(steal_once(task_domain::any_core), 3006u);
  EXPECT_EQ(mine.resume_position, 1u);
  queues.main_deque.push(entry(3005));
  EXPECT_EQ(steal_once(task_domain::any_core), 3007u);
  EXPECT_EQ(steal_once(task_domain::any_core), 3005u);
  EXPECT_EQ(mine.resume_position, 0u);
  mine.resume_position = 1;
  EXPECT_EQ(steal_once(task_domain::any_core), 3001u);
  EXPECT_EQ(mine.resume_position, 1u) << "a lock-free queue does not move the walk";
  using taken = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(stolen, (std::vector<taken>{{3004, 4}, {3006, 6}, {3007, 6}, {3005, 4}, {3001, 1}}));
}

TEST_F(Stealing, AWakeStepAfterTheLastLookPreventsTheSleep) {
  std::atomic<int> calls{0};
  std::atomic<bool> slept{false};
  std::atomic<bool> done{false};
  // Stops the worker if it ever sleeps, so that a failure ends too.
  std::thread watcher([&] {
    while (!done) {
      if (queues.sleeper_count.load() != 0) {
        slept = true;
        running = false;
        std::lock_guard<std::mutex> hold(queues.mutex);
        queues.condition.notify_all();
      }
      std::this_thread::yield();
    }
  });
  test_loop loop{&running, &calls, 2};
  // The wake step comes before the pass that finds nothing, after the worker's last sleep step.
  loop.at_call = [this](int call) {
    if (call == 1) queues.announce_work();
  };
  task* taken = nullptr;
  EXPECT_EQ(queues.steal_from_another(loop, mine, taken, task_domain::any_core), 0u);
  done = true;
  watcher.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(calls.load(), 3) << "a second pass, then the predicate ended the call";
  EXPECT_EQ(queues.last_seen[0], queues.notification_counter);
}

TEST_F(Stealing, StopDuringTheSleepWakesTheWorkerAndReturnsZero) {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> result{1};
  std::thread worker([&] {
    task* taken = nullptr;
    result = queues.steal_from_another(test_loop{&running, &calls, 1000}, mine, taken, task_domain::any_core);
  });
  krel_test::wait_until([&] { return queues.sleeper_count.load() == 1; });
  running = false;
  {
    std::lock_guard<std::mutex> hold(queues.mutex);
    queues.condition.notify_all();
  }
  worker.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(queues.sleeper_count.load(), 0u);
}

TEST_F(Stealing, AWakeStepDuringTheSleepLetsTheWorkerFindTheNewEntry) {
  std::atomic<int> calls{0};
  task* taken = nullptr;
  std::thread worker([&] {
    queues.steal_from_another(test_loop{&running, &calls, 1000}, mine, taken, task_domain::any_core);
  });
  krel_test::wait_until([&] { return queues.sleeper_count.load() == 1; });
  queues.shared_queue.enqueue(entry(4000));
  queues.announce_work();
  worker.join();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken), 4000u);
}

// A loop whose check for a posted waiter, which the spins call between looks, runs a hook: a way to
// act while the worker spins.
struct spinning_loop : test_loop {
  std::function<void()> while_spinning;
  bool resume_posted() const {
    while_spinning();
    return false;
  }
};

// Two producers' placements, each with its wake step for one entry: `value` on the shared queue, then
// `value + 1` on the main deque.
void place_in_two_queues(task_queue_list& queues, std::uint64_t value) {
  queues.shared_queue.enqueue(entry(value));
  queues.announce_entries(krel::internal::takers::processor);
  queues.push_on_main_deque(entry(value + 1));
  queues.announce_main_deque_entries();
}

// Two producers each place one entry, in two different queues, while the only lookout spins: both
// wake steps leave the sleeper alone. The lookout takes one; the sleeper must be woken for the
// other, which lies outside the lookout's victim.
TEST_F(Stealing, ALookoutThatTakesOneEntryWakesASleeperForAnotherQueuesEntry) {
  task_queue other(queues, 1, 1, {4, 5});
  std::atomic<int> sleeper_calls{0};
  std::atomic<std::uintptr_t> sleeper_took{0};
  std::thread sleeper([&] {
    task* taken = nullptr;
    if (queues.steal_from_another(test_loop{&running, &sleeper_calls, 1000}, other, taken, task_domain::any_core))
      sleeper_took = reinterpret_cast<std::uintptr_t>(taken);
  });
  krel_test::wait_until([&] { return queues.sleeper_count.load() == 1; }, "the other worker to sleep");

  std::atomic<int> calls{0};
  bool placed = false;
  spinning_loop loop{{&running, &calls, 1000}};
  loop.while_spinning = [&] {
    if (placed || queues.lookouts.load() != 1) return;
    placed = true;
    place_in_two_queues(queues, 5000);
    EXPECT_EQ(queues.sleeper_count.load(), 1u) << "both wake steps left the sleeper alone";
  };
  task* taken = nullptr;
  EXPECT_EQ(queues.steal_from_another(loop, mine, taken, task_domain::any_core), 1u);
  EXPECT_TRUE(placed);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken), 5001u) << "the main deque comes first in the order";

  EXPECT_TRUE(krel_test::eventually([&] { return sleeper_took.load() != 0; }))
      << "the sleeper was not woken for the shared queue's entry";
  EXPECT_EQ(sleeper_took.load(), 5000u);
  running = false;
  {
    std::lock_guard<std::mutex> hold(queues.mutex);
    queues.condition.notify_all();
  }
  sleeper.join();
}

// A loop whose hook may post a waiter to the worker's inbox: the spin ends, and the next look at the
// inbox resumes it.
struct posting_loop : spinning_loop {
  std::atomic<bool>* posted;
  bool resume_waiter(bool) const { return posted->exchange(false); }
  bool resume_posted() const {
    spinning_loop::resume_posted();
    return posted->load();
  }
};

// As above, but the lookout leaves its spin for a resumed waiter and takes neither entry; it wakes
// one sleeper, which takes the entry of the queue it visits first. That sleeper, too, was counted as
// a lookout on its way to sleep, so it hands on the other entry: both sleepers take one.
TEST_F(Stealing, ALookoutThatResumesAWaiterLeavesNoEntryWithASleeper) {
  task_queue_list three(3);
  task_queue lookout(three, 0, 1, {4, 6, 7});
  task_queue first(three, 1, 1, {4, 5, 7});
  task_queue second(three, 2, 1, {4, 5, 6});
  task_queue* const sleepers[] = {&first, &second};
  std::atomic<int> sleeper_calls{0};
  std::vector<std::atomic<std::uintptr_t>> took(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      task* taken = nullptr;
      if (three.steal_from_another(test_loop{&running, &sleeper_calls, 1000}, *sleepers[i], taken,
                                   task_domain::any_core))
        took[i] = reinterpret_cast<std::uintptr_t>(taken);
    });
  krel_test::wait_until([&] { return three.sleeper_count.load() == 2; }, "both other workers to sleep");

  std::atomic<int> calls{0};
  std::atomic<bool> posted{false};
  bool placed = false;
  posting_loop loop{{{&running, &calls, 1000}}, &posted};
  loop.while_spinning = [&] {
    if (placed || three.lookouts.load() != 1) return;
    placed = true;
    place_in_two_queues(three, 6000);
    EXPECT_EQ(three.sleeper_count.load(), 2u) << "both wake steps left the sleepers alone";
    posted = true;
  };
  task* taken = nullptr;
  EXPECT_EQ(three.steal_from_another(loop, lookout, taken, task_domain::any_core), 0u) << "it resumed the waiter";
  EXPECT_TRUE(placed);
  EXPECT_FALSE(posted.load());

  EXPECT_TRUE(krel_test::eventually([&] { return took[0].load() != 0 && took[1].load() != 0; }))
      << "a sleeper was left asleep beside an entry";
  EXPECT_EQ(took[0].load() + took[1].load(), 12001u) << "each took one of the two entries";
  running = false;
  {
    std::lock_guard<std::mutex> hold(three.mutex);
    three.condition.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

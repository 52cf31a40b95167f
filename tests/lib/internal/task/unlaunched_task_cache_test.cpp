#include "lib/internal/task/unlaunched_task_cache.hh"

#include "event_log.hh"
#include "stress.hh"

#include <krel/group.hh>
#include <krel/internal/task/cputask.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using krel::internal::task;
using krel::internal::task_state;
using krel::internal::unlaunched_task_cache;
namespace task_attr = krel::internal::task_attr;

class UnlaunchedTaskCache : public testing::Test {
 protected:
  void SetUp() override {
    if (!unlaunched_task_cache::exists()) unlaunched_task_cache::init_utcache();
    m_size_before = unlaunched_task_cache::get_size();
  }
  std::size_t m_size_before = 0;
};

TEST_F(UnlaunchedTaskCache, GroupCancelReachesItsUnlaunchedTasksOnly) {
  krel::group_ptr canceled = krel::create_group();
  krel::group_ptr other = krel::create_group();
  krel::task_ptr<> mine = krel::create_task([] {});
  krel::task_ptr<> theirs = krel::create_task([] {});
  canceled->add(mine.get());
  other->add(theirs.get());
  EXPECT_EQ(unlaunched_task_cache::get_size(), m_size_before + 2);
  EXPECT_TRUE(mine->get_impl()->state().load() & task_state::in_cache);
  EXPECT_EQ(canceled->get_impl()->task_count(), 1u);

  canceled->cancel();
  EXPECT_TRUE(mine->get_impl()->state().load() & task_state::cancel_requested);
  EXPECT_FALSE(mine->get_impl()->state().load() & task_state::in_cache);
  EXPECT_EQ(canceled->get_impl()->task_count(), 0u) << "a canceled task leaves its group at once";
  EXPECT_FALSE(theirs->get_impl()->state().load() & task_state::cancel_requested);
  EXPECT_EQ(unlaunched_task_cache::get_size(), m_size_before + 1);
  EXPECT_THROW(canceled->wait_for(), krel::canceled_exception);

  theirs.reset();  // disposed of unlaunched: it leaves the cache
  EXPECT_EQ(unlaunched_task_cache::get_size(), m_size_before);
}

TEST_F(UnlaunchedTaskCache, JoiningACanceledGroupCancelsTheTaskWithoutCachingIt) {
  krel::group_ptr g = krel::create_group();
  g->cancel();
  krel::task_ptr<> t = krel::create_task([] {});
  g->add(t.get());
  EXPECT_TRUE(t->get_impl()->state().load() & task_state::cancel_requested);
  EXPECT_FALSE(t->get_impl()->state().load() & task_state::in_cache);
  EXPECT_EQ(unlaunched_task_cache::get_size(), m_size_before);
}

// Cancels race with the release of the cached tasks' last references.
TEST_F(UnlaunchedTaskCache, CancelRacingWithReleasesTouchesNoFreedTask) {
  for (int round = 0; round < 50; ++round) {
    krel::group_ptr g = krel::create_group();
    std::vector<krel::task_ptr<>> tasks;
    for (int i = 0; i < 64; ++i) {
      tasks.push_back(krel::create_task([] {}));
      g->add(tasks.back().get());
    }
    std::thread releaser([&tasks] { tasks.clear(); });
    g->cancel();
    releaser.join();
    EXPECT_EQ(unlaunched_task_cache::get_size(), m_size_before);
    EXPECT_EQ(g->get_impl()->task_count(), 0u);
  }
}

TEST_F(UnlaunchedTaskCache, TextOfAnEmptyCacheIsEmpty) {
  if (m_size_before == 0) EXPECT_EQ(unlaunched_task_cache::to_string(), "");
  krel::group_ptr g = krel::create_group();
  krel::task_ptr<> t = krel::create_task([] {});
  g->add(t.get());
  EXPECT_NE(unlaunched_task_cache::to_string().find(t->get_impl()->to_string() + " \n"), std::string::npos);
}

}  // namespace

namespace {

using krel::events::event_id;

// The cancel walk holds each task it cancels by a reference of its own, taken and dropped with
// their events.
TEST_F(UnlaunchedTaskCache, TheCancelWalksReferenceFiresBothEvents) {
  krel::group_ptr g = krel::create_group();
  krel::task_ptr<> t = krel::create_task([] {});
  g->add(t.get());
  {
    krel_test::event_log log;
    g->cancel();
    EXPECT_EQ(log.counts(event_id::task_reffed, t->get_impl()), std::vector<std::uint32_t>{2});
    EXPECT_EQ(log.counts(event_id::task_unreffed, t->get_impl()), std::vector<std::uint32_t>{1});
  }
}

// Cancels race with the launch, the finish and the release of cached tasks: each task runs at most
// once and is destroyed exactly once, and nothing stays cached.
TEST_F(UnlaunchedTaskCache, CancelRacingWithLaunchFinishAndReleaseTouchesNoFreedTask) {
  constexpr int tasks_per_round = 48;
  for (int round = 0; round < static_cast<int>(krel_test::stress_size(400)); ++round) {
    krel_test::event_log log;
    std::atomic<int> runs{0};
    krel::group_ptr g = krel::create_group();
    std::vector<krel::task_ptr<>> tasks;
    std::vector<const void*> made;
    for (int i = 0; i < tasks_per_round; ++i) {
      tasks.push_back(krel::create_task([&runs] { runs.fetch_add(1, std::memory_order_relaxed); }));
      made.push_back(tasks.back()->get_impl());
      g->add(tasks.back().get());
    }
    krel_test::start_line at_once(3);
    std::thread launcher([&] {
      at_once.arrive();
      for (int i = 0; i < tasks_per_round; i += 2) tasks[i]->launch();
    });
    std::thread releaser([&] {
      at_once.arrive();
      for (int i = 1; i < tasks_per_round; i += 2) tasks[i].reset();
    });
    at_once.arrive();
    g->cancel();
    launcher.join();
    releaser.join();
    try {
      g->wait_for();
    } catch (const krel::canceled_exception&) {
    } catch (const krel::aggregate_exception&) {
    }
    tasks.clear();
    krel_test::wait_until([&] { return unlaunched_task_cache::get_size() == m_size_before; }, "the cache empties");
    EXPECT_LE(runs.load(), tasks_per_round / 2);
    // A block may serve other tasks in the log: before the round's task, one of the round before
    // (a waiter a worker released late) destroyed there; after it, a later task of the round (the
    // group's trigger, a waiter). The round's task is the first created at its address, and it is
    // destroyed once before the next creation there.
    const auto destructions_of_the_rounds_task = [&log](const void* t) {
      const auto events = log.of(t);
      auto at = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.first == event_id::task_created; });
      if (at == events.end()) return -1;
      int destroyed = 0;
      for (++at; at != events.end() && at->first != event_id::task_created; ++at)
        destroyed += at->first == event_id::task_destroyed;
      return destroyed;
    };
    for (const void* t : made) {
      krel_test::wait_until([&] { return destructions_of_the_rounds_task(t) != 0; }, "every task goes");
      ASSERT_EQ(destructions_of_the_rounds_task(t), 1) << "round " << round;
    }
  }
}

// The cache's text form reads the cached tasks while they get successors and finish.
TEST_F(UnlaunchedTaskCache, TextFormWhileCachedTasksChange) {
  for (int round = 0; round < 20; ++round) {
    krel::group_ptr g = krel::create_group();
    std::vector<krel::task_ptr<>> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(krel::create_task([] {}));
      g->add(tasks.back().get());
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        unlaunched_task_cache::to_string();
        std::this_thread::yield();
      }
    });
    std::thread adder([&] {
      for (int k = 0; k < 40; ++k) tasks[k % 8]->then(krel::create_task([] {}));
    });
    adder.join();
    for (krel::task_ptr<>& t : tasks) t->launch();
    g->wait_for();
    done = true;
    reader.join();
  }
}

}  // namespace

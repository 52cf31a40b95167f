#include "lib/internal/task/unlaunched_task_cache.hh"

#include <krel/group.hh>
#include <krel/internal/task/cputask.hh>

#include <gtest/gtest.h>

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

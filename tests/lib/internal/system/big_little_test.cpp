// Start-up, power and core affinity on the fixture board bl44: cores 0-3 the little cluster, 4-7
// the big one.

#include "lib/internal/system/platform.hh"
#include "lib/internal/system/power.hh"

#include "affinity_support.hh"
#include "fake_perf_lock.hh"
#include "stress.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/power.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace krel::internal::affinity {
namespace {

// Checks what start-up, power requests and affinity settings do on a board with two clusters of
// four cores. Affinity tests choose a setting, then compare the main thread's mask, the masks or
// pause states of both worker pools, and the type that new tasks would get. Workers pause and
// resume on their own time, so those changes are waited for, while masks are read at once. All of
// this state is shared by the process, which is why settings are reset after use. The last suite
// runs with few workers and checks that tasks of every kind still get done.
constexpr core_mask little_cluster = 0x0F;
constexpr core_mask big_cluster = 0xF0;

class BigLittle44_Affinity : public ::testing::Test {
 protected:
  void SetUp() override {
    m_allowed = allowed_cores();
    // The expected masks name whole clusters, so a process limited to, say, 0x7F could not match
    // them. After a skip here the test body does not run, but TearDown still does.
    if ((m_allowed & 0xFF) != 0xFF) GTEST_SKIP() << "needs cores 0 to 7";
  }
  void TearDown() override { krel::affinity::reset(); }
  core_mask m_allowed = 0;
};

// Takes a copy and orders it, so that pinned masks can be compared without regard to which worker
// got which core.
std::vector<core_mask> sorted(std::vector<core_mask> masks) {
  std::sort(masks.begin(), masks.end());
  return masks;
}

TEST(BigLittle44_StartUp, FoundTheBigClusterAndSplitTheWorkers) {
  EXPECT_TRUE(g_is_big_little_soc);
  EXPECT_TRUE(power::is_big_little_cpu_config());
  // First and last core of the big cluster, both inclusive.
  EXPECT_EQ(power::get_big_cores_indexes(), std::make_pair(std::uint64_t{4}, std::uint64_t{7}));
  EXPECT_EQ(power::max_cpu_cores(), 4u);
  EXPECT_EQ(g_cpu_num_big_exec_ctx, 4u);
  EXPECT_EQ(task_threadpool->thread_count(), 4u);
  EXPECT_EQ(task_big_threadpool->thread_count(), 4u);
  EXPECT_TRUE(krel::power::is_supported());
  EXPECT_EQ(power::get_global_manager()->device(krel::device_type::cpu).active_category(),
            power::device_manager::big_cluster);
}

TEST(BigLittle44_StartUp, PowerRequestsNameTheBigClusterCores) {
  krel::device_set cpu;
  cpu.cpu = true;
  const std::string library = platform::vendor_library_directory() + "libzarn-boostd-client.so";
  // Drops whatever was recorded earlier, so that the comparison below sees this request alone.
  take_perf_lock_calls(library);
  krel::power::request_mode(krel::power::mode::saver, std::chrono::milliseconds(10), cpu);
  // Two of the four big cores, capped at 1.5 GHz, with the codes of a cluster that does not begin
  // at core 0.
  EXPECT_EQ(take_perf_lock_calls(library), (std::vector<perf_lock_call>{hold_begin(10, {(77 << 8) | 2, 0x230F, 0x240F})}));
  // Ends the saver request instead of leaving it to the next test.
  krel::power::request_mode(krel::power::mode::normal, cpu);
}

TEST_F(BigLittle44_Affinity, StartUpBoundEachPoolToItsCluster) {
  // The sizes come first because the loops below would pass without checking anything on an empty
  // pool. SetUp has already reset the settings, so these are also the masks that workers return
  // to.
  ASSERT_EQ(worker_masks(task_threadpool).size(), 4u);
  ASSERT_EQ(worker_masks(task_big_threadpool).size(), 4u);
  for (core_mask mask : worker_masks(task_threadpool)) EXPECT_EQ(mask, little_cluster);
  for (core_mask mask : worker_masks(task_big_threadpool)) EXPECT_EQ(mask, big_cluster);
}

TEST_F(BigLittle44_Affinity, ExclusiveBigCoresPauseTheLittleWorkersUntilReset) {
  krel::affinity::set(krel::affinity::big_cores_exclusive);
  krel_test::wait_until([] { return every_worker_paused(task_threadpool, true); }, "the little workers to pause");
  // Needs no wait, since nothing has asked the big workers to pause.
  EXPECT_TRUE(every_worker_paused(task_big_threadpool, false));
  EXPECT_EQ(mask_of(0), big_cluster);
  // Domain 1 stands for the big cluster and mode 1 for exclusive use; both return to 0 after the
  // reset.
  EXPECT_EQ(get_current_task_type().domain, 1u);
  EXPECT_EQ(get_current_task_type().mode, 1u);

  krel::affinity::reset();
  krel_test::wait_until([] { return every_worker_paused(task_threadpool, false); }, "the little workers to resume");
  EXPECT_EQ(mask_of(0), m_allowed);
  EXPECT_EQ(get_current_task_type().domain, 0u);
  EXPECT_EQ(get_current_task_type().mode, 0u);
  EXPECT_EQ(krel::affinity::get(), krel::affinity::all_cores);
}

TEST_F(BigLittle44_Affinity, SwitchingClustersResumesOnePoolAndPausesTheOther) {
  krel::affinity::set(krel::affinity::big_cores_exclusive);
  krel_test::wait_until([] { return every_worker_paused(task_threadpool, true); }, "the little workers to pause");
  // Goes straight from one exclusive cluster to the other without a reset between, so this one
  // call must both wake the little workers and stop the big ones.
  krel::affinity::set(krel::affinity::little_cores_exclusive);
  krel_test::wait_until([] { return every_worker_paused(task_threadpool, false) && every_worker_paused(task_big_threadpool, true); },
             "the little workers to resume and the big ones to pause");
  EXPECT_EQ(mask_of(0), little_cluster);
  EXPECT_EQ(get_current_task_type().domain, 2u);
}

// The main thread moves and its tasks get domain 2, the little cluster, but the mode stays 0 and
// the big workers keep running.
TEST_F(BigLittle44_Affinity, NonExclusiveSettingsMoveOnlyTheMainThread) {
  krel::affinity::set(krel::affinity::little_cores);
  EXPECT_EQ(mask_of(0), little_cluster);
  EXPECT_TRUE(every_worker_paused(task_big_threadpool, false));
  EXPECT_EQ(get_current_task_type().domain, 2u);
  EXPECT_EQ(get_current_task_type().mode, 0u);
}

// Choosing the big cluster pins the little workers too, each inside its own cluster. The main
// thread gets the first big core: core 4, mask 0x10. A reset gives workers their whole cluster
// back, but the main thread every allowed core.
TEST_F(BigLittle44_Affinity, PinningBindsEachWorkerToACoreOfItsCluster) {
  krel::affinity::set(krel::affinity::big_cores_pinned);
  EXPECT_EQ(sorted(worker_masks(task_threadpool)), (std::vector<core_mask>{0x1, 0x2, 0x4, 0x8}));
  EXPECT_EQ(sorted(worker_masks(task_big_threadpool)), (std::vector<core_mask>{0x10, 0x20, 0x40, 0x80}));
  EXPECT_EQ(mask_of(0), 0x10u);
  krel::affinity::reset();
  for (core_mask mask : worker_masks(task_threadpool)) EXPECT_EQ(mask, little_cluster);
  for (core_mask mask : worker_masks(task_big_threadpool)) EXPECT_EQ(mask, big_cluster);
  EXPECT_EQ(mask_of(0), m_allowed);
}

TEST_F(BigLittle44_Affinity, AnUnknownCoreValueIsRefused) {
  // Unpinned and pinned settings are refused in different functions, hence the two texts.
  const struct {
    bool pin;
    const char* text;
  } cases[] = {
      {false, "src/lib/internal/system/affinity: 122 get_cluster_mask(): Invalid core affinity setting"},
      {true, "src/lib/internal/system/affinity: 140 get_affinity_masks_pinned(): Invalid core affinity setting"},
  };
  for (const auto& one : cases) {
    // Leaves a setting other than the default in place, so that finding all_cores afterwards
    // proves the reset took place.
    krel::affinity::set(krel::affinity::little_cores);
    try {
      krel::affinity::set({static_cast<krel::affinity::cores>(3), one.pin, 0});
      ADD_FAILURE() << "accepted";
    } catch (const fatal_exception& refused) {
      EXPECT_STREQ(refused.what(), one.text);
    }
    EXPECT_EQ(krel::affinity::get(), krel::affinity::all_cores) << "the reset before the refusal holds";
  }
}

TEST_F(BigLittle44_Affinity, TheCallingThreadsCoreTellsWhetherItIsBig) {
  // With a single core in its mask the thread can run nowhere else, which makes the answer
  // certain: core 5 is big, core 1 below is little.
  ASSERT_EQ(set_thread_affinity(core_mask{1} << 5, 0), 0);
  EXPECT_TRUE(power::is_this_big_core());
  ASSERT_EQ(set_thread_affinity(core_mask{1} << 1, 0), 0);
  EXPECT_FALSE(power::is_this_big_core());
  // The masks above bypassed the settings, so the full one is put back by hand.
  set_thread_affinity(m_allowed, 0);
}

// With few workers (KREL_NUM_THREADS 4 or 1 on the eight cores) a cluster may be left with one
// worker or none; every kind of task still runs under every cluster choice.
TEST(BigLittle44Few_Workers, EveryClusterKeepsAWorkerFromTwoWorkersOn) {
  const std::size_t workers = g_cpu_num_exec_ctx;
  ASSERT_LE(workers, 4u) << "runs with KREL_NUM_THREADS at most 4";
  EXPECT_EQ(task_threadpool->thread_count() + task_big_threadpool->thread_count(), workers);
  EXPECT_EQ(task_big_threadpool->thread_count(), g_cpu_num_big_exec_ctx);
  // With one worker, the sum above already means that one of the pools is empty.
  if (workers >= 2) {
    EXPECT_GE(task_threadpool->thread_count(), 1u);
    EXPECT_GE(task_big_threadpool->thread_count(), 1u);
  }
}

TEST(BigLittle44Few_Workers, EveryTaskRunsWhateverClusterIsChosen) {
  const struct {
    const char* name;
    krel::affinity::settings chosen;
  } choices[] = {{"all cores", krel::affinity::all_cores},
                 {"big cores", krel::affinity::big_cores},
                 {"little cores", krel::affinity::little_cores},
                 {"big cores exclusive", krel::affinity::big_cores_exclusive},
                 {"little cores exclusive", krel::affinity::little_cores_exclusive}};
  const struct {
    const char* name;
    legacy::task_attrs attributes;
  } kinds[] = {{"plain", task_attr::cpu_default},
               {"big", task_attr::cpu_default | task_attr::big},
               {"little", task_attr::cpu_default | task_attr::little}};
  for (const auto& choice : choices) {
    krel::affinity::set(choice.chosen);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " task, " + choice.name);
      // The task writes to this local by reference, so the loop body must not end before the task
      // has run.
      std::atomic<bool> ran{false};
      task* t = make_cputask(kind.attributes, [&ran] { ran = true; });
      t->launch_legacy(nullptr, nullptr, true);
      const std::string what = std::string("a ") + kind.name + " task to run with " + choice.name + " chosen";
      krel_test::wait_until([&ran] { return ran.load(); }, what.c_str());
      // The flag is set inside the task's function, before the task itself has finished; this
      // waits for the rest before the reference is dropped.
      t->wait();
      t->unref();
    }
    krel::affinity::reset();
  }
}

}  // namespace
}  // namespace krel::internal::affinity

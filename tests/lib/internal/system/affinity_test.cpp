// Core affinity and power control on this machine as it is: one cluster, no supported board.

#include "lib/internal/system/power.hh"

#include "affinity_support.hh"
#include "stress.hh"

#include <krel/c/power.h>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/util/tls.hh>
#include <krel/power.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace krel::internal::affinity {
namespace {

// Sets core affinity through the C++ and C interfaces and reads the outcome back from thread masks
// and stored settings, on a machine whose cores form a single cluster. The settings belong to the
// whole process, so the fixture resets them before and after its tests and keeps the main thread's
// mask after that reset as the yardstick. Suites without the fixture undo their own changes. One
// of them repeatedly ends and recreates the settings holder while other threads call in. The power
// requests at the end only have to return.
class Homogeneous : public ::testing::Test {
 protected:
  // The cap keeps core numbers, and with them the shifts in allowed() and in the expected masks,
  // below 64.
  void SetUp() override {
    m_allowed = allowed_cores();
    m_cores = std::min<std::size_t>(g_num_cores, 64);
  }
  void TearDown() override { krel::affinity::reset(); }
  bool allowed(std::size_t core) const { return (m_allowed >> core) & 1; }

  core_mask m_allowed = 0;
  std::size_t m_cores = 0;
};

TEST_F(Homogeneous, BigAndLittleMeanAllCoresAndPinningBindsEachWorkerToOneCore) {
  ASSERT_FALSE(g_is_big_little_soc);
  krel::affinity::set(krel::affinity::big_cores_pinned_exclusive);
  EXPECT_EQ(krel::affinity::get(), krel::affinity::all_cores_pinned);
  if (allowed(0)) EXPECT_EQ(mask_of(0), 1u);
  // Worker k has core k mod the core count; a core outside this process's set leaves the worker
  // where it was.
  std::map<core_mask, std::size_t> expected;
  const std::vector<core_mask> masks = worker_masks(task_threadpool);
  // With 4 cores, all allowed, and 6 workers, worker 5 gets core 1 and so the mask 0x2. Masks are
  // counted, not compared by position, so it does not matter which thread took which core.
  for (std::size_t k = 0; k < masks.size(); ++k) {
    const std::size_t core = k % m_cores;
    ++expected[allowed(core) ? core_mask{1} << core : m_allowed];
  }
  std::map<core_mask, std::size_t> found;
  for (core_mask mask : masks) ++found[mask];
  EXPECT_EQ(found, expected);
}

TEST_F(Homogeneous, SettingsAlreadyInPlaceAreNotAppliedAgain) {
  krel::affinity::set(krel::affinity::all_cores_pinned);
  // Widens the main thread's mask behind the settings' back. If the second set() were applied, the
  // thread would be bound to core 0 again wherever that core is allowed.
  set_thread_affinity(m_allowed, 0);
  krel::affinity::set(krel::affinity::all_cores_pinned);
  EXPECT_EQ(mask_of(0), m_allowed);
}

TEST_F(Homogeneous, ResetAndUnpinnedSettingsGiveEveryWorkerEveryCore) {
  // Two ways out of pinning: a plain reset, and a request for one cluster, which is stored here as
  // all cores without pinning.
  for (const krel::affinity::settings& undo : {krel::affinity::all_cores, krel::affinity::little_cores_exclusive}) {
    krel::affinity::set(krel::affinity::all_cores_pinned);
    if (undo == krel::affinity::all_cores) {
      krel::affinity::reset();
    } else {
      krel::affinity::set(undo);
    }
    for (core_mask mask : worker_masks(task_threadpool)) EXPECT_EQ(mask, m_allowed);
    EXPECT_EQ(mask_of(0), m_allowed);
    EXPECT_EQ(krel::affinity::get().pin, false);
    EXPECT_EQ(krel::affinity::get().cores, krel::affinity::cores::all);
  }
}

// The value 3 comes back unchanged through the C++ interface, while the C interface reports it as
// 2.
TEST_F(Homogeneous, AnUnknownCoreValueIsStoredAsItIs) {
  krel::affinity::set({static_cast<krel::affinity::cores>(3), true, 0});
  EXPECT_EQ(static_cast<int>(krel::affinity::get().cores), 3);
  krel_affinity_settings read{};
  krel_affinity_get(&read);
  EXPECT_EQ(read.cores, 2);
}

TEST_F(Homogeneous, CSettingsTranslateFieldByField) {
  // Core values 1 and 2 read back as 0 here. The mode 1 given along with 2 is dropped too, whereas
  // with 0 it is kept.
  const struct {
    krel_affinity_settings given;
    krel::affinity::settings stored;
    krel_affinity_settings read;
  } cases[] = {
      {{0, 1, 0}, krel::affinity::all_cores_pinned, {0, 1, 0}},
      {{2, 1, 1}, krel::affinity::all_cores_pinned, {0, 1, 0}},
      {{1, 1, 0}, krel::affinity::all_cores_pinned, {0, 1, 0}},
      {{0, 1, 1}, krel::affinity::all_cores_pinned_exclusive, {0, 1, 1}},
  };
  for (const auto& one : cases) {
    // Three cases expect the same stored settings, so without this reset a set() that did nothing
    // would still pass.
    krel_affinity_reset();
    krel_affinity_set(one.given);
    EXPECT_EQ(krel::affinity::get(), one.stored);
    // Starts from values no case expects, so a field left unwritten shows up as a mismatch.
    krel_affinity_settings read{-1, -1, -1};
    krel_affinity_get(&read);
    EXPECT_EQ(read.cores, one.read.cores);
    EXPECT_EQ(read.pin, one.read.pin);
    EXPECT_EQ(read.mode, one.read.mode);
  }
}

TEST(NonLocalSettings, ARunningTasksClusterReplacesTheCoresUnlessExclusive) {
  task* little = make_cputask_with_state(task_state::initial_unlaunched, task_attr::little | task_attr::cpu_default, [] {});
  tls::info* me = tls::get_info();
  me->current_task = little;
  const core_set outside_exclusive = get_non_local_affinity_settings().cores;
  krel::affinity::set(krel::affinity::all_cores_pinned_exclusive);
  const core_set within_exclusive = get_non_local_affinity_settings().cores;
  krel::affinity::reset();
  // The thread must stop pointing at the task before its reference is given up on the next line.
  me->current_task = nullptr;
  krel_shared_ptr<task>::adopt(little);
  EXPECT_EQ(outside_exclusive, core_set::little);
  EXPECT_EQ(within_exclusive, core_set::all);
}

// Shut-down ends the settings holder while application threads may still call in: a call gets the
// holder or, once it is gone, the result of a runtime without one; never freed memory.
TEST(AffinityLifetime, CallsRacingWithShutDownGetADefinedResult) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&stop, &calls] {
      while (!stop.load()) {
        krel::affinity::set(krel::affinity::all_cores_exclusive);
        // True at whatever moment the holder goes: the settings just made and those of a runtime
        // without a holder both name all cores.
        EXPECT_EQ(krel::affinity::get().cores, krel::affinity::cores::all);
        krel::affinity::reset();
        ++calls;
      }
    });
  }
  // Makes sure the callers are already running, so that the rounds below really overlap with their
  // calls.
  krel_test::wait_until([&calls] { return calls.load() >= 100; }, "the callers to get going");
  for (int round = 0; round < 200; ++round) {
    terminate();
    EXPECT_EQ(get_affinity_instance(), nullptr);
    krel::affinity::set(krel::affinity::all_cores_pinned);
    EXPECT_EQ(krel::affinity::get(), krel::affinity::all_cores) << "no holder, no settings";
    // A new holder for the next round, and at the end for the rest of the process.
    init();
  }
  stop = true;
  for (std::thread& caller : callers) caller.join();
}

TEST(PlainPower, EveryRequestReturnsWithoutEffect) {
  krel::device_set both;
  both.cpu = true;
  both.gpu = true;
  EXPECT_FALSE(krel::power::is_supported());
  EXPECT_EQ(power::max_freq_index(krel::device_type::cpu), 0u);
  EXPECT_EQ(power::max_freq_index(krel::device_type::gpu), 0u);
  krel::power::request_mode(krel::power::mode::efficient, std::chrono::milliseconds(10), both);
  krel::power::request_mode(krel::power::mode::window(10, 20), std::chrono::milliseconds(10), both);
  krel::power::set_goal(60, -1, both);  // no frequencies: returns before the tolerance is checked
  krel::power::regulate(30);
  krel::power::clear_goal();
  krel_power_request_perf_burst_mode(10);
  krel_power_request_normal_mode();
}

TEST(PinningYes, StartUpPinnedTheWorkersAndTheMainThread) {
  if (std::getenv("KREL_THREAD_PINNING") == nullptr) GTEST_SKIP() << "runs with KREL_THREAD_PINNING=YES";
  EXPECT_EQ(krel::affinity::get(), krel::affinity::all_cores_pinned_exclusive);
  // One bit set means bound to a single core; which core is left open.
  for (core_mask mask : worker_masks(task_threadpool)) EXPECT_EQ(__builtin_popcountl(mask), 1);
  EXPECT_EQ(__builtin_popcountl(mask_of(0)), 1);
  krel::affinity::reset();
}

}  // namespace
}  // namespace krel::internal::affinity

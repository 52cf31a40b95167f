#include "child_process.hh"
#include "emulator.hh"

#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/tls.hh>
#include <krel/runtime.hh>
#include <krel/task.hh>
#include <stress.hh>
#include <until_canceled.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using krel::internal::make_cputask;
using krel::internal::task;
namespace thread_kind = krel::internal::tls::thread_kind;
namespace task_attr = krel::internal::task_attr;
namespace events = krel::events;

std::size_t workers() { return krel::internal::g_cpu_num_exec_ctx; }

// Set in a death test's child: its leak check would count what the parent's workers hold.
bool in_forked_child = false;

using krel_test::eventually;

template <typename Body>
task* launch(krel::internal::legacy::task_attrs attributes, Body body) {
  task* t = make_cputask(attributes, std::move(body));
  t->launch_legacy(nullptr, nullptr, true);
  return t;
}

template <typename Body>
void run_and_wait(Body body, krel::internal::legacy::task_attrs attributes = task_attr::cpu_default) {
  task* t = launch(attributes, std::move(body));
  t->wait();
  t->unref();
}

// The cores as the machine reports them, counted independently of the library.
std::size_t cores_of_this_machine() {
  std::ifstream present("/sys/devices/system/cpu/present");
  std::string line;
  if (!present || !std::getline(present, line)) return static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  const std::size_t hyphen = line.find('-');
  return std::stoul(hyphen == std::string::npos ? line : line.substr(hyphen + 1)) + 1;
}

TEST(StartUp, FixesTheCountsFromTheMachineAndTheEnvironment) {
  const std::size_t cores = cores_of_this_machine();
  EXPECT_EQ(krel::internal::g_num_cores, cores);
  const char* requested = std::getenv("KREL_NUM_THREADS");
  const long asked = requested != nullptr ? std::strtol(requested, nullptr, 10) : 0;
  EXPECT_EQ(workers(), asked != 0 ? static_cast<std::size_t>(asked) : cores);
  EXPECT_EQ(krel::internal::g_cpu_num_big_exec_ctx, 0u);
  EXPECT_EQ(krel::internal::g_zentrix_num_exec_ctx, 0u);
  EXPECT_TRUE(krel::internal::krel_started.load());
  EXPECT_FALSE(krel::internal::krel_stopped.load());
}

TEST(StartUp, LeavesItsMarkerAndMakesTheLoadingThreadTheMainThread) {
  ASSERT_NE(std::getenv("KREL_INIT_TEST"), nullptr);
  EXPECT_STREQ(std::getenv("KREL_INIT_TEST"), "KREL_YES");
  ASSERT_NE(std::getenv("KREL_INIT_TEST_PID"), nullptr);
  EXPECT_EQ(std::strtol(std::getenv("KREL_INIT_TEST_PID"), nullptr, 10), getpid());
  EXPECT_EQ(krel::internal::tls::get_info()->kind, thread_kind::main);
  std::uint32_t foreign_kind = thread_kind::main;
  std::thread([&] { foreign_kind = krel::internal::tls::get_info()->kind; }).join();
  EXPECT_EQ(foreign_kind, thread_kind::foreign);
}

TEST(RuntimeQueries, ThreadCallbacksCannotBeSetOnceStarted) {
  struct row {
    void (*(*setter)(void (*)()))();
    void (*(*getter)())();
    const char* what;
  };
  for (const row& r :
       {row{&krel::runtime::set_thread_created_callback, &krel::runtime::thread_created_callback,
            "src/lib/runtime: 782 set_thread_created_callback(): Cannot call runtime::set_thread_created_callback() "
            "since runtime::init() has already been called"},
        row{&krel::runtime::set_thread_destroyed_callback, &krel::runtime::thread_destroyed_callback,
            "src/lib/runtime: 794 set_thread_destroyed_callback(): Cannot call "
            "runtime::set_thread_destroyed_callback() since runtime::init() has already been called"}}) {
    try {
      r.setter([] {});
      ADD_FAILURE() << "no exception";
    } catch (const krel::internal::fatal_exception& refused) {
      EXPECT_STREQ(refused.what(), r.what);
    }
    EXPECT_EQ(r.getter(), nullptr);
  }
  krel::runtime::shutdown();
  krel::runtime::shutdown();
  run_and_wait([] {});
}

// Every steal event of the tasks that a scenario makes.
class StealLog {
 public:
  StealLog() {
    m_stealing = events::add_callback<events::task_stolen>([this](const events::task_stolen& r) {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_stolen.emplace_back(r.entry, r.victim_steal_id);
    });
    m_sending = events::add_callback<events::task_sent_to_runtime>([this](const events::task_sent_to_runtime& r) {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_sent.push_back(r.sent_task);
    });
  }
  ~StealLog() {
    events::remove_callback(m_stealing);
    events::remove_callback(m_sending);
  }
  std::vector<std::uint64_t> victims_of(const task* t) {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::uint64_t> victims;
    for (const auto& [entry, victim] : m_stolen)
      if (entry == reinterpret_cast<std::uintptr_t>(t)) victims.push_back(victim);
    return victims;
  }
  // Task memory is reused: each scenario looks only at the events since the last clear.
  void clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stolen.clear();
    m_sent.clear();
  }
  int times_sent(const task* t) {
    std::lock_guard<std::mutex> hold(m_mutex);
    return static_cast<int>(std::count(m_sent.begin(), m_sent.end(), t));
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_stolen;
  std::vector<const task*> m_sent;
  events::registration m_stealing, m_sending;
};

TEST(Placement, EachKindOfTaskGoesToTheQueueItsCallerAndAttributesChoose) {
  StealLog log;
  std::vector<task*> kept;  // alive until the end, so that no two scenarios share an address
  auto expect_sent_once = [&](task* t) {
    EXPECT_EQ(log.times_sent(t), 1);
    kept.push_back(t);
  };
  // From the main thread: the main deque, which only thieves take from.
  task* from_main = launch(task_attr::cpu_default, [] {});
  from_main->wait();
  EXPECT_EQ(log.victims_of(from_main), std::vector<std::uint64_t>{4});
  expect_sent_once(from_main);
  // A yield task: the shared queue, from any thread.
  log.clear();
  task* yielding = launch(task_attr::cpu_default | task_attr::yield, [] {});
  yielding->wait();
  EXPECT_EQ(log.victims_of(yielding), std::vector<std::uint64_t>{0});
  expect_sent_once(yielding);
  // From a thread that runs no task: the shared queue.
  log.clear();
  task* from_foreign = nullptr;
  std::thread([&] {
    from_foreign = launch(task_attr::cpu_default, [] {});
    from_foreign->wait();
  }).join();
  EXPECT_EQ(log.victims_of(from_foreign), std::vector<std::uint64_t>{0});
  expect_sent_once(from_foreign);
  // From a task on a worker: that worker's deque, popped by the worker or stolen from it.
  log.clear();
  task* child = nullptr;
  run_and_wait([&] {
    child = launch(task_attr::cpu_default, [] {});
    child->wait();
  });
  for (std::uint64_t victim : log.victims_of(child)) EXPECT_GE(victim, 5u);
  expect_sent_once(child);
  // A blocking task: a blocking-pool thread, never a queue; it runs without a scheduler.
  log.clear();
  std::uint32_t kind = thread_kind::foreign;
  bool owned = true;
  task* blocking = launch(task_attr::cpu_default | task_attr::blocking, [&] {
    kind = krel::internal::tls::get_info()->kind;
    owned = krel::internal::current_task()->owner() != nullptr;
  });
  blocking->wait();
  EXPECT_TRUE(log.victims_of(blocking).empty());
  EXPECT_EQ(kind, thread_kind::runtime);
  EXPECT_FALSE(owned);
  expect_sent_once(blocking);
  for (task* t : kept) t->unref();
}

TEST(Placement, ATaskWithAlternativesIsQueuedOnceMoreThanItHasAlternativesAndRunsOnce) {
  std::vector<std::uint32_t> reffed;
  std::mutex mutex;
  std::atomic<int> runs{0};
  task* t = make_cputask(task_attr::cpu_default, [&runs] { ++runs; });
  auto alternatives = std::make_unique<std::vector<task*>>();
  for (int i = 0; i < 2; ++i) alternatives->push_back(make_cputask(task_attr::cpu_default, [&runs] { ++runs; }));
  t->set_alternatives(std::move(alternatives));
  const events::registration watching =
      events::add_callback<events::task_reffed>([&](const events::task_reffed& r) {
        std::lock_guard<std::mutex> hold(mutex);
        if (r.reffed_task == t) reffed.push_back(r.new_count);
      });
  StealLog log;
  t->launch_legacy(nullptr, nullptr, true);
  t->wait();
  // The launch reference and the creator's, then one more per alternative.
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(reffed, (std::vector<std::uint32_t>{3, 4}));
  }
  events::remove_callback(watching);
  // Copies that lose the claim drop their references; then only the creator's is left.
  EXPECT_TRUE(eventually([&] { return log.victims_of(t).size() == 3; }));
  EXPECT_TRUE(eventually([&] { return krel::internal::task_state::references(t->state().load()) == 1; }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(log.times_sent(t), 1);
  t->unref();
}

// The last task of a group leaves it while it finishes on a worker: what the group's emptying
// releases (here a successor of its trigger task, as a waiter's resume task would be) is placed by
// that worker, on its own deque, not on the shared queue that workers try last.
TEST(Placement, WhatAGroupsEmptyingReleasesGoesToTheDequeOfTheWorkerThatEmptiedIt) {
  using krel::internal::group;
  StealLog log;
  const krel::internal::krel_shared_ptr<group> g(krel::internal::group_factory::create_leaf());
  std::atomic<bool> successor_ran{false};
  task* successor = make_cputask(task_attr::cpu_default, [&] { successor_ran = true; });
  std::atomic<bool> release{false};
  run_and_wait([&] {
    // Fire and forget: the group's count is the only thing that holds the last task.
    krel::internal::launch_unheld(g.get(), [&release] { eventually([&] { return release.load(); }); });
    const krel::internal::krel_shared_ptr<task> trigger = g->ensure_trigger_task_unless_empty(successor);
    ASSERT_TRUE(trigger);
    successor->launch_legacy(nullptr, nullptr, true);
  });
  release = true;
  successor->wait();
  EXPECT_TRUE(successor_ran);
  for (std::uint64_t victim : log.victims_of(successor)) EXPECT_GE(victim, 5u) << "taken from queue " << victim;
  successor->unref();
}

TEST(Placement, CancelingAGroupCancelsItsRunningBlockingCode) {
  using krel::internal::group;
  const krel::internal::krel_shared_ptr<group> g(krel::internal::group_factory::create_leaf());
  const krel::internal::krel_shared_ptr<group> other(krel::internal::group_factory::create_leaf());
  krel_test::until_canceled in_group, elsewhere;
  std::atomic<int> canceled_codes{0};
  auto blocking_in = [&canceled_codes](group* owner, krel_test::until_canceled& code) {
    task* t = make_cputask(task_attr::cpu_default | task_attr::blocking, [&code, &canceled_codes] {
      try {
        krel::internal::current_task()->execute_blocking_code(&code);
      } catch (const krel::canceled_exception&) {
        ++canceled_codes;
      }
    });
    t->launch_legacy(owner, nullptr, true);
    return t;
  };
  task* canceled = blocking_in(g.get(), in_group);
  task* kept = blocking_in(other.get(), elsewhere);
  ASSERT_TRUE(eventually([&] { return in_group.running && elsewhere.running; }));
  g->cancel();
  canceled->wait();
  EXPECT_EQ(canceled_codes.load(), 1);
  EXPECT_FALSE(krel::internal::task_state::is_finished(kept->state().load()));
  elsewhere.cancel();
  kept->wait();
  EXPECT_EQ(canceled_codes.load(), 1) << "code stopped by its own cancel, not by a request";
  canceled->unref();
  kept->unref();
}

TEST(Waiting, NestedWaitsOnWorkersHandTheCoreOverAndComeBack) {
  // Fifty levels exceed the depth a waiter runs inline, so some waits hand their core over.
  std::function<int(int)> depth = [&depth](int level) -> int {
    if (level == 0) return 0;
    int below = -1;
    task* child = launch(task_attr::cpu_default, [&] { below = depth(level - 1); });
    child->wait();
    child->unref();
    return below + 1;
  };
  int result = -1;
  run_and_wait([&] { result = depth(50); });
  EXPECT_EQ(result, 50);

  std::function<long(int)> fib = [&fib](int k) -> long {
    if (k < 2) return k;
    long a = 0;
    task* left = launch(task_attr::cpu_default, [&] { a = fib(k - 1); });
    const long b = fib(k - 2);
    left->wait();
    left->unref();
    return a + b;
  };
  long value = 0;
  run_and_wait([&] { value = fib(18); });
  EXPECT_EQ(value, 2584);
}

TEST(Waiting, AWorkerWaitingForAFinishedOrAStolenTaskContinues) {
  task* done = launch(task_attr::cpu_default, [] {});
  done->wait();
  std::atomic<bool> child_ran{false};
  run_and_wait([&] {
    done->wait();
    // Claimed by nobody yet, but not inline: a blocking task runs on its own thread.
    task* elsewhere = launch(task_attr::cpu_default | task_attr::blocking, [&] { child_ran = true; });
    elsewhere->wait();
    elsewhere->unref();
  });
  EXPECT_TRUE(child_ran);
  done->unref();
}

TEST(Waiting, YieldLetsTheWorkersOwnQueueRunFirst) {
  std::atomic<bool> queued_ran{false};
  bool ran_before_return = false;
  run_and_wait([&] {
    task* queued = launch(task_attr::cpu_default, [&] { queued_ran = true; });
    task::yield();
    // With one worker the resume task, on the shared queue, runs after the worker's own deque.
    ran_before_return = queued_ran.load();
    queued->wait();
    queued->unref();
  });
  if (workers() == 1) EXPECT_TRUE(ran_before_return);
  EXPECT_TRUE(queued_ran);
}

int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(Waiting, HandOversReuseTheirThreads) {
  run_and_wait([] {
    for (int i = 0; i < 20; ++i) task::yield();
  });
  const int before = threads_of_this_process();
  run_and_wait([] {
    for (int i = 0; i < 500; ++i) task::yield();
  });
  // Each of the 500 yields hands a core over. How many threads are in flight at once depends on
  // how quickly each returns to its pool, so the bound is tied to the hand-overs, not the workers:
  // a pool that made a thread per hand-over would pass it by hundreds.
  EXPECT_LT(threads_of_this_process() - before, 100);
}

TEST(Waking, NoWakeUpIsLostUnderAStormOfPlacementsFromForeignThreads) {
  constexpr int producers = 8;
  const int rounds = static_cast<int>(krel_test::stress_size(3000));
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        task* t = launch(task_attr::cpu_default, [&ran] { ++ran; });
        // Every fourth waits at once, so that the workers keep falling asleep and waking.
        if (i % 4 == 0) t->wait();
        t->unref();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == producers * rounds; }));
}

std::size_t expected_idle_level() {
  const std::size_t asleep = workers() * 255 / krel::internal::g_num_cores;
  return asleep >= 255 ? 0 : 255 - asleep;
}

TEST(RuntimeQueries, BusynessCountsSleepingWorkersAgainstTheCores) {
  run_and_wait([] {});
  EXPECT_TRUE(eventually([] { return krel::runtime::busyness_level() == expected_idle_level(); }))
      << krel::runtime::busyness_level();
  // Every worker busy: nobody sleeps.
  auto busy = std::make_shared<std::atomic<std::size_t>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<task*> spinning;
  for (std::size_t i = 0; i < workers(); ++i) {
    spinning.push_back(launch(task_attr::cpu_default, [busy, release] {
      ++*busy;
      eventually([&] { return release->load(); });
    }));
  }
  EXPECT_TRUE(eventually([&] { return busy->load() == workers(); }));
  EXPECT_EQ(krel::runtime::busyness_level(), 255u);
  *release = true;
  for (task* t : spinning) {
    t->wait();
    t->unref();
  }
}

TEST(Waking, IdleWorkersBurnNoProcessorTime) {
  run_and_wait([] {});
  ASSERT_TRUE(eventually([] { return krel::runtime::busyness_level() == expected_idle_level(); }));
  auto cpu_time = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto before = cpu_time();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A generous bound: sleeping workers use none; spinning ones would use a second each.
  EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(200));
}

TEST(Exit, AForkedChildWithoutWorkersExits) {
  EXPECT_EXIT(
      {
        in_forked_child = true;
        std::exit(5);
      },
      ::testing::ExitedWithCode(5), "");
}

// Unloading the library stops the runtime; loaded again, it starts afresh. The copy in a library
// of its own holds no symbol that keeps it loaded after dlclose.
TEST(Exit, TheLibraryStartsAgainWhenLoadedAfterAnUnload) {
  const krel_test::child_result result =
      krel_test::run_child({RELOAD_PROBE_PATH, SECOND_COPY_PATH}, krel_test::standard_error::pipe,
                           {{"KREL_INIT_TEST", std::nullopt},
                            {"KREL_INIT_TEST_PID", std::nullopt},
                            // The singletons made for the life of the process (the event table, the
                            // group slots, the power managers) go with the unloaded library's memory.
                            {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "unload 1: unloaded, marker cleared\nunload 2: unloaded, marker cleared\n") << result.err;
}

// A child made by fork without exec has none of the parent's workers: a task it launches would
// wait for ever, so the launch stops the child at once.
TEST(Exit, AForkedChildThatLaunchesATaskStopsWithAMessage) {
  for (const krel::internal::legacy::task_attrs attributes :
       {task_attr::cpu_default, task_attr::cpu_default | task_attr::blocking}) {
    EXPECT_EXIT(
        {
          in_forked_child = true;
          alarm(20);  // a launch that hangs fails the test instead of blocking it
          run_and_wait([] {}, attributes);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "KREL cannot run tasks in a child made by fork without exec");
  }
}

struct probe_case {
  const char* name;
  std::vector<std::string> arguments;
  krel_test::environment_changes environment;
  int exit_status;   // -1: killed
  const char* text;  // in standard output, or in standard error when the probe was killed
};

class Probe : public ::testing::TestWithParam<probe_case> {};

TEST_P(Probe, StartsOrStopsAsExpected) {
  const probe_case& c = GetParam();
  std::vector<std::string> arguments{RUNTIME_PROBE_PATH};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const krel_test::child_result result = krel_test::run_child(arguments, krel_test::standard_error::pipe, c.environment);
  EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
  const std::string& where = c.exit_status == -1 ? result.err : result.out;
  EXPECT_NE(where.find(c.text), std::string::npos) << where;
}

const krel_test::environment_changes no_leak_check{{"ASAN_OPTIONS", "detect_leaks=0"}};

// The probe replaces itself by a second run of itself (through the emulator in a cross build).
std::vector<std::string> exec_arguments(std::vector<std::string> then) {
  std::vector<std::string> arguments{"exec"};
  for (const std::string& word : krel_test::emulator_command()) arguments.push_back(word);
  arguments.push_back(RUNTIME_PROBE_PATH);
  arguments.insert(arguments.end(), then.begin(), then.end());
  return arguments;
}

// Queue entries left at exit keep their tasks (shut-down abandons queued work): the tests end only
// once the workers have drained the queues, so that the leak check sees what the tests leave.
class drained_queues : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return krel::runtime::busyness_level() == expected_idle_level(); }));
  }
};
[[maybe_unused]] ::testing::Environment* const draining = ::testing::AddGlobalTestEnvironment(new drained_queues);

INSTANTIATE_TEST_SUITE_P(
    Runtime, Probe,
    ::testing::Values(
        // The marker this process left is inherited: the child still starts.
        probe_case{"InheritedMarker", {"tasks"}, {{"KREL_NUM_THREADS", "2"}}, 0, "ran 1 on 2 workers"},
        probe_case{"NumberlessThreadCount", {"tasks"}, {{"KREL_NUM_THREADS", "many"}}, 0, "ran 1 on"},
        probe_case{"MarkerWithoutOwner",
                   {"tasks"},
                   {{"KREL_INIT_TEST_PID", std::nullopt}},
                   -1,
                   "src/lib/runtime: 543 runtime_init(): Detected two independent copies of KREL statically linked "
                   "into separate shared libraries, which is not allowed"},
        probe_case{"UnknownMarker",
                   {"tasks"},
                   {{"KREL_INIT_TEST", "maybe"}},
                   -1,
                   "src/lib/runtime: 547 runtime_init(): Found an unknown value [maybe] in the environment variable "
                   "KREL_INIT_TEST, which should not have any value except KREL_YES"},
        probe_case{"SecondCopyInOneProcess",
                   {"second-copy", SECOND_COPY_PATH},
                   {},
                   -1,
                   "src/lib/runtime: 543 runtime_init(): Detected two independent copies"},
        // Exec keeps the process id, not the image: the new image takes the marker over.
        probe_case{"ExecWithoutFork", exec_arguments({"tasks"}), {}, 0, "ran 1 on"},
        // A child made by fork holds its parent's copy: loading another is a second copy.
        probe_case{"SecondCopyInAForkedChild",
                   {"second-copy-in-child", SECOND_COPY_PATH},
                   {},
                   0,
                   "the child was killed by signal 6"},
        probe_case{"LeadingNumberOfTheThreadCount", {"tasks"}, {{"KREL_NUM_THREADS", " 3 workers"}}, 0,
                   "ran 1 on 3 workers"},
        probe_case{"ThreadCountBeyond32Bits",
                   {"tasks"},
                   {{"KREL_NUM_THREADS", "4294967297"}},
                   -1,
                   "runtime_init(): Found the value [4294967297] in the environment variable KREL_NUM_THREADS, "
                   "which is not a number of workers that can be started"},
        probe_case{"ThreadCountBeyond64Bits",
                   {"tasks"},
                   {{"KREL_NUM_THREADS", "-99999999999999999999"}},
                   -1,
                   "Found the value [-99999999999999999999] in the environment variable KREL_NUM_THREADS"},
        probe_case{"NegativeThreadCount",
                   {"tasks"},
                   {{"KREL_NUM_THREADS", "-2"}},
                   -1,
                   "Found the value [-2] in the environment variable KREL_NUM_THREADS"},
        probe_case{"ThreadCountBeyondTheDeviceThreadIds",
                   {"tasks"},
                   {{"KREL_NUM_THREADS", "65537"}},
                   -1,
                   "Found the value [65537] in the environment variable KREL_NUM_THREADS"},
        probe_case{"AllOnesThreadCount",
                   {"tasks"},
                   {{"KREL_NUM_THREADS", "-1"}},
                   -1,
                   "src/lib/internal/synchronization/simplebarrier: 50 simple_barrier(): Simple barrier requires at "
                   "least two threds"},
        probe_case{"ExitFromATask", {"exit-in-task"}, no_leak_check, 3, ""},
        probe_case{"ExitWhileTasksWaitForever", {"exit-while-waiting"}, no_leak_check, 0, "exiting"}),
    [](const ::testing::TestParamInfo<probe_case>& info) { return std::string(info.param.name); });

}  // namespace

extern "C" int __lsan_is_turned_off() { return in_forked_child ? 1 : 0; }

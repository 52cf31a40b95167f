// Storage keys: ids per scope, where each scope's values live for the calling task, and when their
// destructors run (the suite also runs with one worker, where hand-overs are deterministic).

#include "destruction_log.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/storage/storage_key.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using krel::internal::storage_key;

using krel_test::record_destruction;
using krel_test::take_destroyed;

// Stores addresses of local ints under storage keys inside tasks and compares the pointers that
// come back. What the three scopes have in common runs through a table of their create, get and
// set functions, so that one parameterized body serves them; the later tests call a scope's
// functions directly where lifetimes differ. Tasks write what they saw into captured locals, which
// the test reads after waiting for them. Destructor runs show up in a log: a test that compares it
// calls take_destroyed once before storing, to drop earlier entries, and again afterwards.
struct scope_functions {
  const char* name;
  int (*create)(storage_key*, void (*)(void*));
  void* (*get)(storage_key);
  int (*set)(storage_key, const void*);
};

const scope_functions scheduler_scope{"SchedulerLocal", krel::internal::sls_key_create,
                                      krel::internal::sls_get_specific, krel::internal::sls_set_specific};
const scope_functions task_scope{"TaskLocal", krel::internal::task_key_create, krel::internal::task_get_specific,
                                 krel::internal::task_set_specific};
const scope_functions thread_scope{"ThreadLocal", krel::internal::tls_key_create, krel::internal::tls_get_specific,
                                   krel::internal::tls_set_specific};

// Runs `body` in a task on a worker and waits for it.
template <typename Body>
void in_a_task(Body body) {
  // Bodies capture the caller's locals by reference, which holds because this function does not
  // return before wait_for does.
  krel::task_ptr<> t = krel::create_task(body);
  t->launch();
  t->wait_for();
}

bool one_worker() { return krel::internal::g_cpu_num_exec_ctx == 1; }

class EveryScope : public ::testing::TestWithParam<scope_functions> {};

TEST_P(EveryScope, KeysOfAScopeCountOnTheirOwn) {
  const scope_functions& scope = GetParam();
  storage_key first{}, second{}, elsewhere{};
  ASSERT_EQ(scope.create(&first, record_destruction), 0);
  // If the scopes shared one counter, the two keys created here would push the next id on: with
  // first.id at 4, second.id would be 7 instead of 5. The scope under test is recognised by its
  // create function and left out.
  for (const scope_functions& other : {scheduler_scope, task_scope, thread_scope})
    if (other.create != scope.create) other.create(&elsewhere, nullptr);
  ASSERT_EQ(scope.create(&second, nullptr), 0);
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(first.destructor, &record_destruction);
  EXPECT_EQ(second.destructor, nullptr);
}

TEST_P(EveryScope, AThreadThatRunsNoTaskNeitherReadsNorStores) {
  const scope_functions& scope = GetParam();
  storage_key key{};
  scope.create(&key, nullptr);
  int value = 0;
  // The test body runs on a thread that is not executing a task, so there is nowhere to keep the
  // value: set reports 1 and get gives null.
  EXPECT_EQ(scope.set(key, &value), 1);
  EXPECT_EQ(scope.get(key), nullptr);
}

TEST_P(EveryScope, ATaskReadsWhatItStoredAndNothingBeyond) {
  const scope_functions& scope = GetParam();
  storage_key key{}, never_stored{};
  scope.create(&key, nullptr);
  scope.create(&never_stored, nullptr);
  int value = 0;
  void* read = nullptr;
  // Starts out non-null, so that the null expected below can only come from the lookup.
  void* beyond = &value;
  in_a_task([&] {
    scope.set(key, &value);
    read = scope.get(key);
    // Ids count up within a scope and never_stored has the newest one here, so this id lies far
    // past the stored entry and must give null.
    beyond = scope.get(storage_key{never_stored.id + 1000, nullptr});
  });
  EXPECT_EQ(read, &value);
  EXPECT_EQ(beyond, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Scopes, EveryScope, ::testing::Values(scheduler_scope, task_scope, thread_scope),
                         [](const ::testing::TestParamInfo<scope_functions>& info) { return info.param.name; });

TEST(TaskLocalStorage, TheVectorGrowsToTheStoredKeyOnly) {
  std::size_t after_set = 0, after_get = 0;
  void* read = nullptr;
  int value = 0;
  in_a_task([&] {
    // Bound as a reference to the task's own pointer before the first store, so that the sizes
    // read below are right even if the store puts a new vector in place.
    std::vector<krel::internal::storage_map::task_storage_item>*& values =
        krel::internal::current_task()->task_storage();
    // Entries are indexed by key id: storing at id 5 needs indexes 0 to 5, hence a size of 6.
    // Reading id 7 then gives null and must leave the size at 6.
    krel::internal::task_set_specific(storage_key{5, nullptr}, &value);
    after_set = values->size();
    read = krel::internal::task_get_specific(storage_key{7, nullptr});
    after_get = values->size();
  });
  EXPECT_EQ(after_set, 6u);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(after_get, 6u);
}

TEST(TaskLocalStorage, AKeyWhoseEntriesCannotBeCountedIsRefused) {
  int value = 0;
  bool refused = false;
  void* read = &value;
  in_a_task([&] {
    try {
      // Holding this id would take its value plus one entries, a count that wraps to 0 in 64 bits.
      // The store has to throw before it indexes anything, and the read below must still treat the
      // id as absent.
      krel::internal::task_set_specific(storage_key{std::numeric_limits<std::uint64_t>::max(), nullptr}, &value);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    read = krel::internal::task_get_specific(storage_key{std::numeric_limits<std::uint64_t>::max(), nullptr});
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(read, nullptr);
}

// Storing over a value does not destroy it; the task's end destroys the values it holds then, and
// only those that have both a value and a destructor.
TEST(TaskLocalStorage, TheTasksEndDestroysTheCurrentValuesOnly) {
  storage_key destroyed{}, plain{};
  krel::internal::task_key_create(&destroyed, record_destruction);
  krel::internal::task_key_create(&plain, nullptr);
  int first = 0, second = 0, untouched = 0;
  take_destroyed();
  in_a_task([&] {
    krel::internal::task_set_specific(destroyed, &first);
    krel::internal::task_set_specific(destroyed, &second);
    krel::internal::task_set_specific(plain, &untouched);
    krel::internal::task_set_specific(storage_key{destroyed.id + 1, record_destruction}, nullptr);
  });
  // The log is read right after the wait, so the task's destructors must have run before wait_for
  // lets the test go on.
  EXPECT_EQ(take_destroyed(), (std::vector<void*>{&second}));
}

// With one worker, a task that yields lets the tasks queued before its resume task run on a
// replacement scheduler, which serves the same device thread on the same OS thread.
TEST(SchedulerAndThreadLocalStorage, ThreadLocalValuesFollowTheDeviceThreadAcrossAHandOver) {
  if (!one_worker()) GTEST_SKIP() << "needs a single worker";
  storage_key per_scheduler{}, per_device_thread{};
  krel::internal::sls_key_create(&per_scheduler, record_destruction);
  krel::internal::tls_key_create(&per_device_thread, nullptr);
  int scheduler_value = 0, device_thread_value = 0, replacement_value = 0;
  // Each result starts as the opposite of what is expected, so a queued task that never ran would
  // fail the checks.
  void *seen_by_replacement_sls = &scheduler_value, *seen_by_replacement_tls = nullptr;
  void *seen_after_sls = nullptr, *seen_after_tls = nullptr;
  std::thread::id waiter_thread, replacement_thread;
  take_destroyed();
  in_a_task([&] {
    waiter_thread = std::this_thread::get_id();
    krel::internal::sls_set_specific(per_scheduler, &scheduler_value);
    krel::internal::tls_set_specific(per_device_thread, &device_thread_value);
    krel::task_ptr<> queued_before = krel::create_task([&] {
      replacement_thread = std::this_thread::get_id();
      seen_by_replacement_sls = krel::internal::sls_get_specific(per_scheduler);
      seen_by_replacement_tls = krel::internal::tls_get_specific(per_device_thread);
      // Stored under the same key as the waiter's value: if both schedulers shared the entry, the
      // waiter would read this address after its yield.
      krel::internal::sls_set_specific(per_scheduler, &replacement_value);
    });
    queued_before->launch();
    // Nothing waits for queued_before explicitly. It is ahead of the resume task in the queue, so
    // it has run by the time yield returns.
    krel::internal::task::yield();
    seen_after_sls = krel::internal::sls_get_specific(per_scheduler);
    seen_after_tls = krel::internal::tls_get_specific(per_device_thread);
  });
  EXPECT_EQ(replacement_thread, waiter_thread);
  EXPECT_EQ(seen_by_replacement_sls, nullptr);
  EXPECT_EQ(seen_by_replacement_tls, &device_thread_value);
  // The waiter's scheduler kept its value; the replacement was destroyed with its own.
  EXPECT_EQ(seen_after_sls, &scheduler_value);
  EXPECT_EQ(seen_after_tls, &device_thread_value);
  EXPECT_EQ(take_destroyed(), (std::vector<void*>{&replacement_value}));
}

TEST(SchedulerAndThreadLocalStorage, TasksRunOneAfterAnotherOnAWorkerShareItsSchedulerValue) {
  if (!one_worker()) GTEST_SKIP() << "needs a single worker";
  storage_key key{};
  // The scheduler outlives this test and keeps the address of a local; with no destructor on the
  // key, none is called with it later.
  krel::internal::sls_key_create(&key, nullptr);
  int value = 0;
  void* seen = nullptr;
  in_a_task([&] { krel::internal::sls_set_specific(key, &value); });
  in_a_task([&] { seen = krel::internal::sls_get_specific(key); });
  EXPECT_EQ(seen, &value);
}

// A task run by a thread without a scheduler keeps its scheduler- and thread-local values per
// thread; they are destroyed when the thread ends.
TEST(SchedulerAndThreadLocalStorage, WithoutASchedulerValuesLiveWithTheThread) {
  storage_key per_scheduler{}, per_device_thread{};
  krel::internal::sls_key_create(&per_scheduler, record_destruction);
  krel::internal::tls_key_create(&per_device_thread, record_destruction);
  int scheduler_value = 0, thread_value = 0;
  void *second_task_sls = nullptr, *second_task_tls = nullptr, *other_thread_sls = &scheduler_value;
  // Runs the body as a task on the calling thread itself, with no queue or worker involved. The
  // unref gives up the creator's reference, so t must not be used after it.
  auto run_here = [](auto body) {
    krel::internal::task* t = krel::internal::make_cputask(krel::internal::task_attr::cpu_default, body);
    t->set_launched(true);
    t->execute(nullptr, 0);
    t->unref();
  };
  take_destroyed();
  std::thread own([&] {
    run_here([&] {
      krel::internal::sls_set_specific(per_scheduler, &scheduler_value);
      krel::internal::tls_set_specific(per_device_thread, &thread_value);
    });
    run_here([&] {
      second_task_sls = krel::internal::sls_get_specific(per_scheduler);
      second_task_tls = krel::internal::tls_get_specific(per_device_thread);
    });
    // Runs while the first thread's values are still alive, so reading null here shows that they
    // belong to that thread alone.
    std::thread other([&] { run_here([&] { other_thread_sls = krel::internal::sls_get_specific(per_scheduler); }); });
    other.join();
    // Three tasks and one thread have ended by now, but the thread that stored the values is still
    // running, so nothing may be destroyed yet.
    EXPECT_TRUE(take_destroyed().empty());
  });
  own.join();
  EXPECT_EQ(second_task_sls, &scheduler_value);
  EXPECT_EQ(second_task_tls, &thread_value);
  EXPECT_EQ(other_thread_sls, nullptr);
  const std::vector<void*> destroyed = take_destroyed();
  // The size is checked separately because the set below ignores both order and repeats: a value
  // destroyed twice would leave the set equal but make the size 3.
  EXPECT_EQ(destroyed.size(), 2u);
  EXPECT_EQ(std::set<void*>(destroyed.begin(), destroyed.end()), (std::set<void*>{&scheduler_value, &thread_value}));
}

}  // namespace

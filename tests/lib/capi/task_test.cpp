// Tasks through the C interface, run by the runtime's workers.

#include "event_log.hh"
#include "expectations.hh"
#include "stress.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/krel.h>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using krel::events::event_id;
using krel_test::wait_until;

// The pointer carries no reference of its own. After the handle is released it serves only as an
// identity for looking up events, and reading through it needs a holder that is still alive.
krel::internal::task* task_of(krel_task_handle handle) {
  // A cell is one pointer wide: the counted reference to the task.
  return (*reinterpret_cast<krel::task_ptr<>*>(handle))->get_impl();
}

// Relaxed order is enough because the atomic add alone loses no count and the counter publishes no
// other data.
void count_up(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1, std::memory_order_relaxed); }

// A callback that holds its task running until the test opens the gate.
struct gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::atomic<bool> canceled_inside{false};

  // Occupies the worker that runs it until `open` is set. The gate must outlive the body, which
  // still writes to it after the gate opens, so tests wait for the task's end or destruction
  // before the gate leaves scope.
  static void hold(void* self) {
    gate* g = static_cast<gate*>(self);
    g->entered = true;
    wait_until([g] { return g->open.load(); }, "the gate to open");
    // Sampled only after the gate opens, so a cancel request made between `entered` and `open` is
    // visible here.
    g->canceled_inside = krel_canceled();
  }
};

TEST(CTasks, QueriesGiveTheFixedVersionTexts) {
  EXPECT_STREQ(krel_version(), "1.1");
  EXPECT_EQ(std::string(krel_scm_revision()), std::string(40, '0'));
  EXPECT_EQ(krel_scm_changed(), 0);
  EXPECT_STREQ(krel_scm_version(), "");
  EXPECT_STREQ(krel_scm_description(), "");
}

// Once every worker sleeps, the level counts them against the cores, not against the workers.
TEST(CTasks, TheBusynessOfAnIdleRuntimeCountsItsSleepingWorkersAgainstTheCores) {
  // Multiplying before dividing keeps the fraction: 4 contexts on 8 cores give 4 * 255 / 8 = 127,
  // hence an expected level of 128.
  const std::size_t idle = krel::internal::g_cpu_num_exec_ctx * 255 / krel::internal::g_num_cores;
  // With as many contexts as cores or more, `idle` reaches 255 or above. The clamp to 0 keeps the
  // unsigned subtraction from wrapping.
  const std::size_t expected = idle >= 255 ? 0 : 255 - idle;
  // Polled, since workers may still be on their way to sleep when the test starts. The level in
  // the failure text is read afresh and can differ from the last one compared.
  EXPECT_TRUE(krel_test::eventually([expected] { return krel_runtime_busyness_level() == expected; }))
      << "level " << krel_runtime_busyness_level() << ", expected " << expected;
}

TEST(CTasks, SuccessorsRunAfterTheirPredecessorsAndASecondLaunchDoesNothing) {
  std::vector<int> order;
  struct step {
    std::vector<int>* order;
    int id;
    static void run(void* self) {
      step* s = static_cast<step*>(self);
      s->order->push_back(s->id);  // the dependences order the pushes
    }
  } steps[3] = {{&order, 1}, {&order, 2}, {&order, 3}};
  krel_task_handle tasks[3];
  for (int i = 0; i < 3; ++i) tasks[i] = krel_create_task(step::run, &steps[i]);
  krel_task_then(tasks[0], tasks[1]);
  krel_task_then(tasks[1], tasks[2]);
  EXPECT_TRUE(krel_task_is_bound(tasks[2]));
  // Launching from last to first means launch order alone would suggest 3, 2, 1, so only the
  // wiring can produce 1, 2, 3. The repeated launch comes while the task still waits for its
  // predecessors, and the one after the wait comes when it has finished.
  krel_task_launch(tasks[2]);
  krel_task_launch(tasks[2]);
  krel_task_launch(tasks[1]);
  krel_task_launch(tasks[0]);
  krel_task_wait_for(tasks[2]);
  krel_task_launch(tasks[2]);
  for (krel_task_handle t : tasks) krel_task_release(t);
  // The wait for the last task covers the whole chain, so the unlocked vector can be read here. A
  // callback run twice would show up as an extra element.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Every reference of a handle task is dropped: released before it runs, after it ran, or never
// launched at all. Task memory is reused at once, so each case has its own log.
TEST(CTasks, EveryHandleTaskIsDestroyedOnceItsLastHolderLetsGo) {
  std::atomic<int> runs{0};
  {
    krel_test::event_log log;
    krel_task_handle never_launched = krel_create_task(count_up, &runs);
    // Taken before the release, because the handle's cell may not be read afterwards.
    krel::internal::task* orphan = task_of(never_launched);
    krel_task_release(never_launched);
    // Checked without polling: the task was never launched, so the release drops the last
    // reference and destroys it before returning.
    EXPECT_EQ(log.count(event_id::task_destroyed, orphan), 1);
  }
  {
    krel_test::event_log log;
    gate held;
    krel_task_handle early = krel_create_task(gate::hold, &held);
    krel::internal::task* running = task_of(early);
    krel_task_launch(early);
    wait_until([&] { return held.entered.load(); });
    krel_task_release(early);
    EXPECT_EQ(log.count(event_id::task_destroyed, running), 0) << "the launch holds its own reference";
    held.open = true;
    // The last reference now goes away on the worker, after the body returns, so the event has to
    // be polled for. This wait also keeps `held` and `log` alive for as long as the task needs
    // them.
    wait_until([&] { return log.count(event_id::task_destroyed, running) == 1; }, "the released task's destruction");
  }
  {
    krel_test::event_log log;
    krel_task_handle waited = krel_create_task(count_up, &runs);
    krel::internal::task* finished = task_of(waited);
    krel_task_launch(waited);
    krel_task_wait_for(waited);
    krel_task_release(waited);
    wait_until([&] { return log.count(event_id::task_destroyed, finished) == 1; }, "the waited task's destruction");
  }
  // Only the waited task adds to the counter: the orphan shares it but never ran, and the gate
  // task does not use it.
  EXPECT_EQ(runs.load(), 1);
  // A null handle must be accepted; the call simply has to return.
  krel_task_release(nullptr);
}

// krel_launch leaves no handle: the task is created, sent, run once and destroyed after it finished.
TEST(CTasks, LaunchRunsTheCallbackOnceAndLeavesNoReference) {
  krel_test::event_log log;
  struct probe {
    std::atomic<int> runs{0};
    std::atomic<krel::internal::task*> self{nullptr};
    static void run(void* p) {
      probe* me = static_cast<probe*>(p);
      // Stored before the counter is raised, so a test thread that sees `runs` at 1 also finds
      // `self` set.
      me->self = krel::internal::current_task();
      me->runs.fetch_add(1);
    }
  } seen;
  krel_launch(probe::run, &seen);
  wait_until([&] { return seen.runs.load() == 1; }, "the launched callback");
  krel::internal::task* launched = seen.self.load();
  wait_until([&] { return log.count(event_id::task_destroyed, launched) == 1; }, "the launched task's destruction");
  EXPECT_EQ(log.count(event_id::task_created, launched), 1);
  EXPECT_EQ(log.count(event_id::task_finished, launched), 1);
  // Two drops with no added reference mean that the task starts out with both references already
  // counted, instead of the launch adding its own.
  EXPECT_EQ(log.counts(event_id::task_unreffed, launched).size(), 2u) << "the creator's and the launch's";
  EXPECT_EQ(log.count(event_id::task_reffed, launched), 0);
  EXPECT_EQ(seen.runs.load(), 1);
}

TEST(CTasks, HandleTasksCarryTheirCreationValues) {
  std::atomic<int> runs{0};
  krel_task_handle t = krel_create_task(count_up, &runs);
  krel::internal::task* impl = task_of(t);
  // State and attributes are compared as whole words, so a change to any initial bit fails here.
  // The task is unlaunched and the handle still holds it, so nothing alters or frees it meanwhile.
  EXPECT_EQ(impl->state().load(), 0x1000000000000001ull);
  EXPECT_EQ(impl->attributes(), 0x1800u);
  EXPECT_EQ(impl->get_group(), nullptr);
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_STREQ(impl->get_functor_type()->name(), "Z16krel_create_taskEUlvE_");
  EXPECT_EQ(impl->describe_body(), "void() Z16krel_create_taskEUlvE_");
#endif
  krel_task_release(t);
}

#if defined(__GNUC__) && !defined(__clang__)
// The body's type name tells a task made by `krel_launch` from one made by `krel_create_task`. The
// spelling depends on the compiler, hence the guard.
TEST(CTasks, LaunchedTasksNameTheirOwnBodyType) {
  struct probe {
    std::atomic<bool> done{false};
    std::string described;
    static void run(void* p) {
      probe* me = static_cast<probe*>(p);
      me->described = krel::internal::current_task()->describe_body();
      // Set last: the atomic store publishes the plain string written just before it to the thread
      // that polls `done`.
      me->done = true;
    }
  } seen;
  krel_launch(probe::run, &seen);
  wait_until([&] { return seen.done.load(); }, "the launched callback");
  EXPECT_EQ(seen.described, "void() Z11krel_launchEUlvE_");
}
#endif

TEST(CTasks, WiringRefusesALaunchedSuccessorAndAnEmptyCell) {
  std::atomic<int> runs{0};
  krel_task_handle before = krel_create_task(count_up, &runs);
  krel_task_handle after = krel_create_task(count_up, &runs);
  // With no predecessor wired, this task may already be running or finished when the wiring is
  // tried. The refusal must not depend on how far it got.
  krel_task_launch(after);
  try {
    krel_task_then(before, after);
    FAIL() << "no exception";
  } catch (const krel::api_exception& refused) {
    const std::string text = refused.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The full text cannot be compared because the task's address follows.
    EXPECT_EQ(text.rfind("include/krel/internal/task/task: 645 add_control_dependency(): Successor task 0x", 0), 0u)
        << text;
#if defined(__GNUC__) && !defined(__clang__)
    EXPECT_NE(text.find(" has already been launched: \nTask 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbody: void() Z16krel_create_taskEUlvE_\n"), std::string::npos) << text;
#endif
  }
  // A handle points to a cell one pointer wide, so a null pointer variable can pose as a cell
  // whose task reference is empty.
  void* empty_cell = nullptr;
  krel_test::expect_refusal<krel::internal::api_assert_exception>(
      [&] { krel_task_then(before, reinterpret_cast<krel_task_handle>(&empty_cell)); },
      "include/krel/task: 71 then(): null task_ptr<>");
  krel_task_wait_for(after);
  krel_task_release(before);
  krel_task_release(after);
  // The one run is that of `after`: the refused wiring must not hold it back, and `before` is
  // released without being launched.
  EXPECT_EQ(runs.load(), 1);
}

// A task made its own predecessor, or the predecessor of its predecessor, would never run.
TEST(CTasks, WiringRefusesATaskBeforeItselfAndATwoTaskCycle) {
  std::atomic<int> runs{0};
  krel_task_handle a = krel_create_task(count_up, &runs);
  krel_task_handle b = krel_create_task(count_up, &runs);
  EXPECT_THROW(krel_task_then(a, a), krel::api_exception);
  krel_task_then(a, b);
  EXPECT_THROW(krel_task_then(b, a), krel::api_exception);
  // The refused calls must leave the graph usable: `b` still waits for `a` alone, so waiting for
  // `b` covers both callbacks.
  krel_task_launch(b);
  krel_task_launch(a);
  krel_task_wait_for(b);
  krel_task_release(a);
  krel_task_release(b);
  EXPECT_EQ(runs.load(), 2);
}

TEST(CTasks, FunctionsOfTheCurrentTaskRefuseAThreadThatRunsNone) {
  std::atomic<int> runs{0};
  krel_task_handle other = krel_create_task(count_up, &runs);
  struct refusal {
    // Lambdas without captures convert to plain function pointers, which lets calls with different
    // signatures share one table. Those that take no handle ignore the argument.
    void (*call)(krel_task_handle);
    const char* message;
  };
  const refusal refusals[] = {
      {[](krel_task_handle t) { krel_task_finish_after(t); },
       "src/lib/capi: 155 krel_task_finish_after(): Current task is nullptr"},
      {[](krel_task_handle) { krel_cancel(); }, "src/lib/capi: 181 krel_cancel(): Current task is nullptr"},
      {[](krel_task_handle) { static_cast<void>(krel_canceled()); },
       "src/lib/capi: 187 krel_canceled(): Current task is nullptr"},
  };
  for (const refusal& r : refusals)
    krel_test::expect_refusal<krel::internal::api_assert_exception>([&] { r.call(other); }, r.message);
  krel_task_release(other);
}

// A cancel request does not stop a running body: seen from its handle the task is not canceled,
// from inside it is, and it completes.
TEST(CTasks, ARunningTaskAskedToCancelCountsAsCanceledOnlyFromInside) {
  gate held;
  krel_task_handle t = krel_create_task(gate::hold, &held);
  krel_task_launch(t);
  wait_until([&] { return held.entered.load(); });
  EXPECT_TRUE(krel_task_cancel(t));
  // The result tells whether this call made the request, so the second one reports false although
  // the request stands.
  EXPECT_FALSE(krel_task_cancel(t)) << "the request was made already";
  EXPECT_FALSE(krel_task_canceled(t));
  // Opened only after the cancel request, so the body's sample is bound to come later than the
  // request.
  held.open = true;
  krel_task_wait_for(t);
  EXPECT_TRUE(held.canceled_inside.load());
  EXPECT_FALSE(krel_task_canceled(t));
  krel_task_release(t);
}

TEST(CTasks, ATaskCanceledBeforeItsLaunchNeverRunsAndItsWaitThrows) {
  std::atomic<int> runs{0};
  krel_task_handle t = krel_create_task(count_up, &runs);
  EXPECT_TRUE(krel_task_cancel(t));
  EXPECT_TRUE(krel_task_canceled(t));
  // Launching a canceled task is allowed. Its callback is skipped, and the wait reports that by
  // throwing instead of returning normally.
  krel_task_launch(t);
  EXPECT_THROW(krel_task_wait_for(t), krel::canceled_exception);
  EXPECT_TRUE(krel_task_canceled(t));
  krel_task_release(t);
  EXPECT_EQ(runs.load(), 0);
}

TEST(CTasks, ACallbacksExceptionLeavesTheWait) {
  // The exception crosses from the worker to the waiting thread with its type and text kept, and
  // the handle still has to be released afterwards.
  krel_task_handle t = krel_create_task([](void*) { throw std::runtime_error("from the callback"); }, nullptr);
  krel_task_launch(t);
  try {
    krel_task_wait_for(t);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "from the callback");
  }
  krel_task_release(t);
}

TEST(CTasks, ATaskCancelsItself) {
  struct probe {
    // Both start at the opposite of the expected value, so a body that never ran would fail the
    // checks. They need no atomics because the wait orders the writes before the reads.
    bool before = true, after = false;
    static void run(void* p) {
      probe* me = static_cast<probe*>(p);
      me->before = krel_canceled();
      krel_cancel();
      me->after = krel_canceled();
    }
  } seen;
  krel_task_handle t = krel_create_task(probe::run, &seen);
  krel_task_launch(t);
  krel_task_wait_for(t);
  krel_task_release(t);
  EXPECT_FALSE(seen.before);
  EXPECT_TRUE(seen.after);
}

// The task that calls krel_task_finish_after finishes only after the other task, which its body
// does not wait for.
TEST(CTasks, ATaskFinishesAfterTheTaskItNames) {
  struct scene {
    gate later;
    krel_task_handle later_task = nullptr;
    static void run_first(void* p) { krel_task_finish_after(static_cast<scene*>(p)->later_task); }
  } s;
  // Must be filled in before `first` is launched, since that task's body reads it from another
  // thread.
  s.later_task = krel_create_task(gate::hold, &s.later);
  krel_task_handle first = krel_create_task(scene::run_first, &s);
  krel_task_launch(first);
  krel_task_launch(s.later_task);
  // From here the later task is inside its gate and cannot finish until the gate opens, so a wait
  // for `first` that ended sooner would show the missing dependence.
  wait_until([&] { return s.later.entered.load(); });
  krel_test::expect_wait_held_until([&] { krel_task_wait_for(first); }, [&] { s.later.open = true; },
                                    "the wait for the task that finishes after another");
  krel_task_wait_for(s.later_task);
  krel_task_release(first);
  krel_task_release(s.later_task);
}

// Counts the tasks created while it lives that are not destroyed yet; tasks created before it are
// left out.
class live_tasks {
 public:
  // Each callback keeps its own shared pointer to the state, so the state lives as long as either
  // callback does, independent of this object's members.
  live_tasks()
      : m_created(krel::events::add_callback<krel::events::task_created>([state = m_state](const auto& r) {
          // Tasks are created and destroyed on several threads, so the callbacks can run at the
          // same time and need the lock.
          std::lock_guard<std::mutex> hold(state->mutex);
          state->live.insert(r.created_task);
        })),
        m_destroyed(krel::events::add_callback<krel::events::task_destroyed>([state = m_state](const auto& r) {
          std::lock_guard<std::mutex> hold(state->mutex);
          // Erasing a task that was created before this object finds no entry and changes nothing.
          // Removing the address also lets a later task that reuses the memory be counted again.
          state->live.erase(r.destroyed_task);
        })) {}
  ~live_tasks() {
    krel::events::remove_callback(m_created);
    krel::events::remove_callback(m_destroyed);
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->live.size();
  }

 private:
  struct state {
    mutable std::mutex mutex;
    std::unordered_set<const krel::internal::task*> live;
  };
  // Must stay declared above the registrations: members are initialised in declaration order, and
  // the callbacks copy this pointer while the registrations are being made.
  std::shared_ptr<state> m_state = std::make_shared<state>();
  krel::events::registration m_created, m_destroyed;
};

// Threads wire, launch, wait for and release handle chains at once: every callback runs exactly
// once and every task created is destroyed.
TEST(CTasks, ConcurrentHandleChainsRunOnceEachAndLeaveNothingBehind) {
  // Registered before the producers start, so no task of theirs escapes the count.
  live_tasks live;
  constexpr int threads = 4;
  constexpr int chain = 8;
  const int rounds = static_cast<int>(krel_test::stress_size(500));
  // One counter for each position of each thread's chain, 32 in all. Thread 2's link 3 uses index
  // 2 * 8 + 3 = 19.
  std::vector<std::atomic<int>> runs(threads * chain);
  std::vector<std::thread> producers;
  for (int p = 0; p < threads; ++p) {
    producers.emplace_back([&, p] {
      for (int round = 0; round < rounds; ++round) {
        krel_task_handle links[chain];
        for (int i = 0; i < chain; ++i) {
          links[i] = krel_create_task(count_up, &runs[p * chain + i]);
          if (i > 0) krel_task_then(links[i - 1], links[i]);
        }
        // Wiring is complete by now, as a launched successor would be refused. Going from last to
        // first leaves the whole chain blocked until its head is launched.
        for (int i = chain - 1; i >= 0; --i) krel_task_launch(links[i]);
        // These tasks may still be pending or running; dropping the handles early must not keep
        // them from running.
        for (int i = 0; i < chain - 1; ++i) krel_task_release(links[i]);
        krel_task_wait_for(links[chain - 1]);
        krel_task_release(links[chain - 1]);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), rounds);
  // Joining the producers does not mean that the workers have dropped their last references, so
  // the count is polled down to zero.
  wait_until([&] { return live.count() == 0; }, "every created task's destruction");
}

}  // namespace

// Groups and batch launches through the C interface.

#include "event_log.hh"
#include "expectations.hh"
#include "stress.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/krel.h>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::events::event_id;
using krel_test::wait_until;

// Exercises groups and batch launches through C handles and checks the results against the
// runtime's internal objects. A test makes a group, launches callbacks that count or record,
// waits, and then compares task counts, logged events and counters. The function below reaches the
// group behind a handle, so that its count and events can be looked up; the handle must not have
// been released yet. Two scoped helpers set up hard cases: one keeps the workers busy so that
// launched tasks stay queued, the other makes a chosen task creation throw. Both undo their effect
// when their scope ends.
krel::internal::group* group_of(krel_group_handle handle) {
  // A cell is one pointer wide: the counted reference to the group.
  return reinterpret_cast<krel::group_ptr*>(handle)->get()->get_impl();
}

// Relaxed increments are enough, because the tests read the counter only after a wait has ordered
// the tasks before the read.
void count_up(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1, std::memory_order_relaxed); }

// Makes the event callback of task creation throw on the calling thread's n-th creation from now.
class failing_creation {
 public:
  // The creating thread's id is captured here, so the object must be made on the thread whose
  // launch is to fail. The countdown sits behind a shared pointer, so every copy of the callback
  // counts down the same number and the const call operator can still change it.
  explicit failing_creation(int n)
      : m_registration(krel::events::add_callback<krel::events::task_created>(
            [thread = std::this_thread::get_id(), left = std::make_shared<int>(n)](const krel::events::task_created&) {
              // The thread test comes first, so creations on other threads neither count nor
              // throw. With n = 3 the countdown goes 2, 1, 0 and the third creation throws; later
              // ones go below zero and pass.
              if (std::this_thread::get_id() == thread && --*left == 0) throw std::runtime_error("no task now");
            })) {}
  // Removing the callback ends the failure with the scope, so later creations in the test work
  // again.
  ~failing_creation() { krel::events::remove_callback(m_registration); }

 private:
  krel::events::registration m_registration;
};

// Holds every worker busy until it is opened, so that tasks launched meanwhile stay queued.
class all_workers_held {
 public:
  // The hold tasks get a group of their own, so they never show in the task count of the group
  // under test and can be waited for separately.
  all_workers_held() : m_group(krel_create_group(nullptr)) {
    // One task for each execution context. None of them returns before the release, so one worker
    // cannot serve two of them.
    for (std::size_t i = 0; i < krel::internal::g_cpu_num_exec_ctx; ++i) krel_group_launch(m_group, hold, this);
    // The constructor returns only after all hold tasks have started. Otherwise a worker could
    // still be free to run what the test launches next.
    wait_until([this] { return m_entered.load() == krel::internal::g_cpu_num_exec_ctx; }, "every worker held");
  }
  // The order matters: without opening first the wait would not return, and without the wait a
  // hold task could still read m_open after the object is gone.
  ~all_workers_held() {
    open();
    krel_group_wait_for(m_group);
    krel_group_release(m_group);
  }
  void open() { m_open = true; }

 private:
  static void hold(void* self) {
    all_workers_held* me = static_cast<all_workers_held*>(self);
    // Counted before the task starts to wait, because the constructor waits for this count while
    // m_open is still false.
    me->m_entered.fetch_add(1);
    wait_until([me] { return me->m_open.load(); }, "the held workers' release");
  }
  krel_group_handle m_group;
  std::atomic<std::size_t> m_entered{0};
  std::atomic<bool> m_open{false};
};

// The size given includes the terminating zero. "hello" with size 4 leaves "hel" and returns 4,
// the size itself, while "abc" with size 4 fits and returns 3, its length. A result equal to the
// size therefore means the name was cut.
TEST(CGroups, NamesAreCopiedAsStringCopyDoes) {
  krel_group_handle hello = krel_create_group("hello");
  krel_group_handle abc = krel_create_group("abc");
  krel_group_handle anonymous = krel_create_group(nullptr);
  struct row {
    krel_group_handle group;
    int size;
    bool null_buffer;
    int result;
    // Null here means that the row passed no buffer, so there is no text to compare.
    const char* text;  // the buffer afterwards
  };
  const row rows[] = {
      {hello, 4, false, 4, "hel"}, {hello, 16, false, 5, "hello"}, {abc, 4, false, 3, "abc"},
      {anonymous, 4, false, 0, ""}, {hello, 0, false, 0, "untouched"}, {hello, -1, false, -1, "untouched"},
      {hello, 4, true, -1, nullptr},
  };
  for (const row& r : rows) {
    // Filled afresh for each row, so that the rows with size 0 and -1 can show that nothing was
    // written, not even a terminator.
    char buffer[16] = "untouched";
    EXPECT_EQ(krel_group_get_name(r.group, r.null_buffer ? nullptr : buffer, r.size), r.result) << r.size;
    if (r.text != nullptr) EXPECT_STREQ(buffer, r.text) << r.size;
  }
  for (krel_group_handle g : {hello, abc, anonymous}) krel_group_release(g);
  // Releasing a null handle is accepted and needs no check by the caller.
  krel_group_release(nullptr);
}

TEST(CGroups, AHandleHoldsOneReferenceAndIntersectingAGroupWithItselfAddsOne) {
  // The log must exist before the group, or the creation event at the head of the expected list
  // would be missed.
  krel_test::event_log events;
  krel_group_handle g = krel_create_group("self");
  // Kept as a key for the event log; after both releases the pointer is compared but no longer
  // followed.
  krel::internal::group* made = group_of(g);
  krel_group_handle same = krel_group_intersect(g, g);
  EXPECT_EQ(group_of(same), made);
  char name[8];
  EXPECT_EQ(krel_group_get_name(same, name, sizeof name), 4);
  EXPECT_STREQ(name, "self");
  krel_group_release(g);
  krel_group_release(same);
  using p = std::pair<event_id, std::uint32_t>;
  // The number beside each event is the reference count. Creation reports 0, the first handle
  // raises it to 1 and the intersection to 2; the two releases bring it to 1 and 0, and only then
  // is the group destroyed.
  EXPECT_EQ(events.of(made), (std::vector<p>{{event_id::group_created, 0},
                                              {event_id::group_reffed, 1},
                                              {event_id::group_reffed, 2},
                                              {event_id::group_unreffed, 1},
                                              {event_id::group_unreffed, 0},
                                              {event_id::group_destroyed, 0}}));
}

// A handle released while its group's tasks run leaves the group alive until they have finished;
// then every task and the group are gone.
TEST(CGroups, AGroupOutlivesItsReleasedHandleWhileItsTasksRun) {
  krel_test::event_log events;
  struct probe {
    std::atomic<bool> entered{false}, open{false};
    std::atomic<krel::internal::task*> self{nullptr};
    static void run(void* p) {
      probe* me = static_cast<probe*>(p);
      // The task pointer is stored before entered is set, so a thread that has seen entered can
      // read it.
      me->self = krel::internal::current_task();
      me->entered = true;
      wait_until([me] { return me->open.load(); }, "the probe's release");
    }
  } seen;
  krel_group_handle g = krel_create_group(nullptr);
  krel::internal::group* made = group_of(g);
  krel_group_launch(g, probe::run, &seen);
  // The handle may only be released once the task is running, since that is the case under test.
  wait_until([&] { return seen.entered.load(); });
  krel_group_release(g);
  // Following the pointer is still valid here: the probe is not open yet, so its task cannot have
  // finished, and the unfinished task keeps the group alive.
  EXPECT_EQ(made->task_count(), 1u);
  seen.open = true;
  // This polls the log and not the group, which may vanish at any moment from here on. The
  // emptiness test guards the call to back().
  wait_until([&] { return !events.of(made).empty() && events.of(made).back().first == event_id::group_destroyed; },
             "the group's destruction");
  // Waited for on its own, so that the test assumes no order between the end of the task and the
  // end of the group. The log is again searched by address only.
  wait_until([&] { return events.count(event_id::task_destroyed, seen.self.load()) == 1; }, "the task's destruction");
  EXPECT_EQ(events.count(event_id::task_finished, seen.self.load()), 1);
}

TEST(CGroups, GroupedTasksCarryTheirCreationValuesAndNameTheirBodyType) {
  struct probe {
    std::mutex guard;
    std::vector<std::string> described;
    std::vector<std::uint32_t> attributes;
    std::vector<krel::internal::group*> groups;
    // Runs inside the launched task, since the current task can only be asked about itself from
    // there.
    static void record(probe* me) {
      krel::internal::task* self = krel::internal::current_task();
      std::lock_guard<std::mutex> hold(me->guard);
      me->described.push_back(self->describe_body());
      me->attributes.push_back(self->attributes());
      me->groups.push_back(self->get_group());
    }
    static void run(void* p) { record(static_cast<probe*>(p)); }
    static void run_indexed(void* p, size_t) { record(static_cast<probe*>(p)); }
  } seen;
  krel_group_handle g = krel_create_group(nullptr);
  // Each row pairs one way of launching with the body name it must produce. The names are Itanium
  // manglings of a lambda inside the launching function, so 17 is the length of krel_group_launch,
  // and renaming such a function changes its row. They are compared under GCC only.
  const std::pair<void (*)(krel_group_handle, probe*), const char*> launches[] = {
      {[](krel_group_handle into, probe* p) { krel_group_launch(into, probe::run, p); },
       "void() Z17krel_group_launchEUlvE_"},
      {[](krel_group_handle into, probe* p) {
         // The arrays are static because the task reads them when it runs, which may be after this
         // lambda has returned. The argument is assigned on every call, as a static initializer
         // would keep the first value.
         static void (*callbacks[1])(void*) = {probe::run};
         static void* arguments[1];
         arguments[0] = p;
         krel_launch_many(into, 1, callbacks, arguments);
       },
       "void() Z16krel_launch_manyEUlvE_"},
      {[](krel_group_handle into, probe* p) {
         // Static for the same reason as above; the data pointer is passed by value and needs no
         // array.
         static void (*callbacks[1])(void*, size_t) = {probe::run_indexed};
         krel_launch_many_indexed(into, 1, callbacks, p);
       },
       "void() Z24krel_launch_many_indexedEUlvE_"},
  };
  for (const auto& launch : launches) {
    launch.first(g, &seen);
    // Waiting after each launch puts the records in the order of the table, so that record i
    // belongs to launch i below.
    krel_group_wait_for(g);
  }
  ASSERT_EQ(seen.described.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // All ways of launching must give a task the same attributes.
    EXPECT_EQ(seen.attributes[i], 0x1804u);
    EXPECT_EQ(seen.groups[i], group_of(g));
#if defined(__GNUC__) && !defined(__clang__)
    EXPECT_EQ(seen.described[i], launches[i].second);
#endif
  }
  krel_group_release(g);
}

// Several threads launch batches into one group at once; every callback runs exactly once with its
// own argument, and the indexed form passes each index once.
TEST(CGroups, ConcurrentBatchesRunEveryCallbackExactlyOnce) {
  constexpr int threads = 4;
  const unsigned per_batch = static_cast<unsigned>(krel_test::stress_size(2000));
  const int batches = 5;
  krel_group_handle g = krel_create_group("batches");
  // One counter for each callback of each producer. Producer p owns the slots from p * per_batch
  // on; with 2000 callbacks in a batch, producer 1 has slots 2000 to 3999.
  std::vector<std::atomic<int>> plain(threads * per_batch), indexed(threads * per_batch);
  std::vector<std::thread> producers;
  for (int p = 0; p < threads; ++p) {
    producers.emplace_back([&, p] {
      std::vector<void (*)(void*)> callbacks(per_batch, count_up);
      std::vector<void*> arguments(per_batch);
      for (unsigned i = 0; i < per_batch; ++i) arguments[i] = &plain[p * per_batch + i];
      // The indexed callbacks share one data pointer, the start of the producer's slice, and find
      // their slot by the index alone.
      std::vector<void (*)(void*, size_t)> indexed_callbacks(per_batch, [](void* slots, size_t index) {
        static_cast<std::atomic<int>*>(slots)[index].fetch_add(1, std::memory_order_relaxed);
      });
      for (int b = 0; b < batches; ++b) {
        krel_launch_many(g, per_batch, callbacks.data(), arguments.data());
        krel_launch_many_indexed(g, per_batch, indexed_callbacks.data(), &indexed[p * per_batch]);
        // the arrays live until the tasks that read them have run
        krel_group_wait_for(g);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  krel_group_wait_for(g);
  // Each slot is hit once per batch, so 5 is expected: a lost callback leaves less, a repeated one
  // more.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(plain[i].load(), batches) << i;
    ASSERT_EQ(indexed[i].load(), batches) << i;
  }
  EXPECT_EQ(group_of(g)->task_count(), 0u);
  krel_group_release(g);
}

// The tasks of a batch read their callback and argument when they run.
TEST(CGroups, ABatchCallsWhatItsArraysHoldWhenItsTasksRun) {
  std::atomic<int> first{0}, second{0}, replaced{0};
  void (*callbacks[2])(void*) = {count_up, count_up};
  void* arguments[2] = {&first, &second};
  krel_group_handle g = krel_create_group(nullptr);
  {
    // With the workers held, neither task can read the arrays before they are changed below. The
    // end of the scope lets the workers go.
    all_workers_held held;
    krel_launch_many(g, 2, callbacks, arguments);
    // The tasks are queued by now, yet both changes count: task 0 calls the new callback on first
    // and adds 10, task 1 calls count_up on replaced and adds 1, and second stays 0.
    arguments[1] = &replaced;
    callbacks[0] = [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(10); };
  }
  // The arrays have to stay alive up to this point, because the tasks read them directly.
  krel_group_wait_for(g);
  krel_group_release(g);
  EXPECT_EQ(first.load(), 10);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(replaced.load(), 1);
}

TEST(CGroups, AnEmptyBatchDoesNothingAtAll) {
  std::atomic<int> created{0};
  const krel::events::registration on_create = krel::events::add_callback<krel::events::task_created>(
      [&](const krel::events::task_created&) { created.fetch_add(1); });
  // With a count of 0 the null group and the null arrays must not be touched.
  krel_launch_many(nullptr, 0, nullptr, nullptr);
  krel_launch_many_indexed(nullptr, 0, nullptr, nullptr);
  krel::events::remove_callback(on_create);
  EXPECT_EQ(created.load(), 0);
}

// A task that cannot be made is taken out of the group's count again, and the tasks of the batch
// sent before it still run: the wait returns.
TEST(CGroups, ALaunchThatFailsHalfWayLeavesTheGroupCountRight) {
  std::atomic<int> runs[5] = {};
  void (*callbacks[5])(void*) = {count_up, count_up, count_up, count_up, count_up};
  void* arguments[5] = {&runs[0], &runs[1], &runs[2], &runs[3], &runs[4]};
  krel_group_handle g = krel_create_group(nullptr);
  {
    // The first two tasks are made and sent, the third throws, and the fourth and fifth are never
    // tried.
    failing_creation third(3);
    EXPECT_THROW(krel_launch_many(g, 5, callbacks, arguments), std::runtime_error);
  }
  {
    // The same check for a single launch: the very next creation on this thread fails.
    failing_creation first(1);
    EXPECT_THROW(krel_group_launch(g, count_up, &runs[4]), std::runtime_error);
  }
  // This would not return if a failed creation had stayed in the group's count.
  krel_group_wait_for(g);
  EXPECT_EQ(group_of(g)->task_count(), 0u);
  EXPECT_EQ(runs[0].load() + runs[1].load(), 2);
  EXPECT_EQ(runs[2].load() + runs[3].load() + runs[4].load(), 0);
  krel_group_release(g);
}

// A handle whose object cannot be made is freed before the exception leaves (no leak under the
// address sanitizer).
TEST(CGroups, AHandleWhoseObjectCannotBeMadeIsFreed) {
  {
    failing_creation first(1);
    EXPECT_THROW(krel_create_task(count_up, nullptr), std::runtime_error);
  }
  // Throws for every group made on any thread, so it is removed right after the one creation that
  // has to fail.
  const krel::events::registration refusing = krel::events::add_callback<krel::events::group_created>(
      [](const krel::events::group_created&) { throw std::runtime_error("no group now"); });
  EXPECT_THROW(krel_create_group("refused"), std::runtime_error);
  krel::events::remove_callback(refusing);
}

TEST(CGroups, ACanceledGroupRunsNoNewTaskAndItsWaitThrows) {
  krel_test::event_log events;
  std::atomic<int> runs{0};
  krel_group_handle g = krel_create_group(nullptr);
  // Added to the group before the cancellation but launched after it, whereas the other task is
  // launched straight into the canceled group. Both must end canceled without running.
  krel_task_handle added = krel_create_task(count_up, &runs);
  krel_group_add(g, added);
  EXPECT_FALSE(krel_group_canceled(g));
  krel_group_cancel(g);
  // Canceling again is allowed and has no further effect; the event count at the end of the test
  // shows this.
  krel_group_cancel(g);
  EXPECT_TRUE(krel_group_canceled(g));
  krel_group_launch(g, count_up, &runs);
  krel_task_launch(added);
  try {
    krel_group_wait_for(g);
    ADD_FAILURE() << "no exception";
  } catch (const krel::aggregate_exception& all) {
    ASSERT_EQ(all.get_count(), 2u) << "one cancellation for each task";
    for (const std::exception_ptr& one : all.get_exceptions())
      EXPECT_THROW(std::rethrow_exception(one), krel::canceled_exception);
  }
  // The task's own wait reports the cancellation too, although the group's wait has already thrown
  // it.
  EXPECT_THROW(krel_task_wait_for(added), krel::canceled_exception);
  EXPECT_EQ(runs.load(), 0);
  int canceled_events = 0;
  for (const auto& e : events.of(group_of(g))) canceled_events += e.first == event_id::group_canceled;
  EXPECT_EQ(canceled_events, 1);
  krel_task_release(added);
  krel_group_release(g);
}

TEST(CGroups, AddedAndLaunchedTasksCountInTheGroupAndKeepTheirHandles) {
  // On the heap so that the workers can be let go in the middle of the test, by deleting it.
  all_workers_held* held = new all_workers_held;
  std::atomic<int> runs{0};
  krel_group_handle g = krel_create_group(nullptr);
  krel_task_handle added = krel_create_task(count_up, &runs);
  krel_task_handle launched = krel_create_task(count_up, &runs);
  krel_group_add(g, added);
  krel_task_launch(added);
  krel_group_launch_task(g, launched);
  // Neither task can have run yet, so the count is exact. The added task counts once, although it
  // was both added and launched.
  EXPECT_EQ(group_of(g)->task_count(), 2u);
  delete held;
  krel_group_wait_for(g);
  EXPECT_EQ(runs.load(), 2);
  // The handles remain the caller's: they can still be waited for after the group is done, and
  // each needs its own release.
  krel_task_wait_for(added);
  krel_task_wait_for(launched);
  krel_task_release(added);
  krel_task_release(launched);
  krel_group_release(g);
}

TEST(CGroups, AddingAnEmptyTaskCellIsRefused) {
  krel_group_handle g = krel_create_group(nullptr);
  // A handle points to a cell one pointer wide, so the address of a null pointer serves as a
  // handle without a task.
  void* empty_cell = nullptr;
  krel_test::expect_refusal<krel::internal::api_assert_exception>(
      [&] { krel_group_add(g, reinterpret_cast<krel_task_handle>(&empty_cell)); },
      "include/krel/internal/task/group.cc: 93 add(): null task pointer.");
  // The refusal must come before the group counts the task, or a later wait would not return.
  EXPECT_EQ(group_of(g)->task_count(), 0u);
  krel_group_release(g);
}

TEST(CGroups, ExceptionsOfTheGroupsTasksLeaveItsWait) {
  krel_group_handle g = krel_create_group(nullptr);
  auto failing = [](void*) { throw std::runtime_error("failed"); };
  krel_group_launch(g, failing, nullptr);
  krel_group_launch(g, failing, nullptr);
  try {
    // The wait gathers the exceptions of both tasks into one aggregate and does not stop at the
    // first.
    krel_group_wait_for(g);
    FAIL() << "no exception";
  } catch (const krel::aggregate_exception& all) {
    EXPECT_EQ(all.get_count(), 2u);
  }
  krel_group_release(g);
}

// A task launched into the meet of two groups counts in both.
TEST(CGroups, ATaskOfAMeetCountsInBothGroups) {
  krel_group_handle a = krel_create_group("a"), b = krel_create_group("b");
  krel_group_handle both = krel_group_intersect(a, b);
  std::atomic<int> runs{0};
  {
    // Keeps the task queued while both counts are read; otherwise it might already have finished
    // and left them at 0.
    all_workers_held held;
    krel_group_launch(both, count_up, &runs);
    EXPECT_EQ(group_of(a)->task_count(), 1u);
    EXPECT_EQ(group_of(b)->task_count(), 1u);
  }
  krel_group_wait_for(a);
  krel_group_wait_for(b);
  EXPECT_EQ(runs.load(), 1);
  for (krel_group_handle g : {both, a, b}) krel_group_release(g);
}

// The task that calls krel_group_finish_after finishes only once the group is empty.
TEST(CGroups, ATaskFinishesAfterTheGroupItNames) {
  // The test's own thread runs no task, so the call has nothing whose end it could delay and is
  // refused.
  krel_group_handle outside = krel_create_group(nullptr);
  krel_test::expect_refusal<krel::api_exception>(
      [&] { krel_group_finish_after(outside); },
      "src/lib/groupptr: 24 finish_after_impl(): finish_after must be called from within a task");
  krel_group_release(outside);
  struct scene {
    krel_group_handle group = krel_create_group(nullptr);
    std::atomic<bool> open{false};
    static void hold(void* p) {
      scene* s = static_cast<scene*>(p);
      wait_until([s] { return s->open.load(); }, "the group task's release");
    }
    // The callback itself returns at once; it is the end of its task that has to wait for the
    // group.
    static void first(void* p) { krel_group_finish_after(static_cast<scene*>(p)->group); }
  } s;
  // Launched first, so that the group is not empty when the other task names it.
  krel_group_launch(s.group, scene::hold, &s);
  krel_task_handle first = krel_create_task(scene::first, &s);
  krel_task_launch(first);
  // If the task ended with its callback, its wait would return while the group's task is still
  // held, and the check before the release would fail.
  krel_test::expect_wait_held_until([&] { krel_task_wait_for(first); }, [&] { s.open = true; },
                                    "the wait for the task that finishes after the group");
  krel_task_release(first);
  krel_group_wait_for(s.group);
  krel_group_release(s.group);
}

// Threads launch single tasks into one group while another keeps waiting for it: every wait
// returns and every callback runs once.
TEST(CGroups, WaitersAndLaunchingThreadsAgreeOnTheCount) {
  krel_group_handle g = krel_create_group(nullptr);
  constexpr int producers = 4;
  const int per_producer = static_cast<int>(krel_test::stress_size(5000));
  std::atomic<int> runs{0};
  std::atomic<bool> producing{true};
  // The count may drop to zero many times between launches, so this wait returns and starts again
  // while tasks are being added. A missed wakeup would hang the join below.
  std::thread waiter([&] {
    while (producing.load()) krel_group_wait_for(g);
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < per_producer; ++i) krel_group_launch(g, count_up, &runs);
    });
  for (std::thread& t : threads) t.join();
  producing = false;
  waiter.join();
  // Covers tasks launched after the waiter's last wait had returned.
  krel_group_wait_for(g);
  EXPECT_EQ(runs.load(), producers * per_producer);
  krel_group_release(g);
}

}  // namespace

/*
 * Exercises task groups through group_ptr and through the internal group class beneath it: ids and
 * memory of leaves, reference and task counts, the trigger task that ends a wait, cancel, and the
 * refusals for calls that make no sense. Event callbacks serve as probes; they write into locals
 * of the test, so a test that goes on afterwards removes its callback before those locals go away.
 * The id tests need a process in which no other group is alive. Several tests compare refusal
 * texts that contain the source line of the check, so moving such a check changes what they must
 * expect.
 */
#include "event_log.hh"
#include "stress.hh"
#include "until_canceled.hh"

#include <krel/group.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/legacy/group.hh>
#include <krel/internal/task/group.hh>
#include <krel/task.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::internal::group;
using krel::internal::group_factory;
using krel::internal::task;
using krel::internal::task_state;
namespace task_attr = krel::internal::task_attr;

TEST(Group, FreshLeavesDescribeThemselves) {
  krel::group_ptr anonymous = krel::create_group();
  // The one reference is the handle's own; a group without tasks holds no reference to itself.
  EXPECT_EQ(anonymous->to_string(), "<name: , bitmap: NOT IN LATTICE YET, ref_count: 1, tasks: 0, canceled: false> :type:leaf");
  // The explicit length of 8 (3 + 1 + 4 characters) carries the NUL into the string. Without it
  // the literal would already end at "bus" and the test would show nothing about cutting the name.
  krel::group_ptr named = krel::create_group(std::string("bus\0ride", 8));
  EXPECT_EQ(named->get_name(), "bus") << "a name ends at its first NUL";
  EXPECT_EQ(named->to_string(), "<name: bus, bitmap: NOT IN LATTICE YET, ref_count: 1, tasks: 0, canceled: false> :type:leaf");
  EXPECT_EQ(anonymous->get_name(), "");
}

// Ids are process-wide: this test expects to be the only one holding groups in its process.
TEST(Group, LowIdsLiveInFixedSlotsAndComeBackAtRelease) {
  std::vector<group*> leaves;
  // Ids 0 to 31 belong to the fixed slots, so the 33rd leaf, with id 32, is the first one outside
  // them.
  for (int i = 0; i < 33; ++i) {
    leaves.push_back(group_factory::create_leaf());
    // create_leaf gives a raw pointer and the test counts its own reference; the matching unref
    // ends the leaf and frees its id.
    leaves.back()->ref();
    ASSERT_EQ(leaves.back()->get_id(), static_cast<std::uint64_t>(i));
  }
  // The distance between leaves 0 and 1 is taken as the slot size; leaf i must then lie i slots
  // after leaf 0. Leaf 32 is left out of this check because it has no fixed slot.
  const std::ptrdiff_t slot = reinterpret_cast<char*>(leaves[1]) - reinterpret_cast<char*>(leaves[0]);
  for (int i = 1; i < 32; ++i)
    EXPECT_EQ(reinterpret_cast<char*>(leaves[i]) - reinterpret_cast<char*>(leaves[0]), slot * i) << i;
  // After the unref this pointer serves purely as an address to compare with and must not be
  // followed.
  group* fifth = leaves[5];
  fifth->unref();
  group* again = group_factory::create_leaf();
  again->ref();
  EXPECT_EQ(again->get_id(), 5u);
  EXPECT_EQ(again, fifth) << "built in slot 5 again";
  leaves[5] = again;
  // Outside the fixed slots the id comes back too, but nothing is expected of the address.
  leaves[32]->unref();
  group* beyond = group_factory::create_leaf();
  beyond->ref();
  EXPECT_EQ(beyond->get_id(), 32u);
  leaves[32] = beyond;
  for (group* g : leaves) g->unref();
}

// A worker takes its ids from a chunk of 128 ids of its own, the one its device thread's id names;
// leaves with those ids, like the ones below 32, live in a slot of their id, which the next leaf
// with that id takes again.
TEST(Group, AWorkersLeavesTakeIdsOfItsOwnAndComeBackInTheirSlots) {
  // The task body writes these plain variables and the test reads them after wait_for, which
  // orders the two. The home is atomic because an event callback writes it.
  std::uint64_t first_id = 0, again_id = 0, beyond_home = 0;
  std::atomic<std::uint64_t> home{0};
  const group *first = nullptr, *again = nullptr;
  krel::task_ptr<> t = krel::create_task([&] {
    group* made = group_factory::create_leaf();
    made->ref();
    first = made;
    first_id = made->get_id();
    made->unref();
    made = group_factory::create_leaf();
    made->ref();
    again = made;
    again_id = made->get_id();
    // A full home sends the search to the lowest free id of all.
    std::vector<group*> held{made};
    // With the leaf already held, these 127 fill the chunk of 128, so the next leaf has to find
    // its id elsewhere.
    for (std::uint64_t i = 1; i < 128; ++i) {
      held.push_back(group_factory::create_leaf());
      held.back()->ref();
    }
    group* spilled = group_factory::create_leaf();
    spilled->ref();
    beyond_home = spilled->get_id();
    held.push_back(spilled);
    for (group* g : held) g->unref();
  });
  // The callback compares against this address so that the start of another task cannot overwrite
  // the home.
  const void* runs = t.get()->get_impl();
  const auto watching = krel::events::add_callback<krel::events::execution_begins>(
      [&](const krel::events::execution_begins& r) {
        // Device thread ids wrap around the 64 chunks: thread 3 and thread 67 both have home 3.
        if (r.started_task == runs) home = r.device_thread_id % 64;
      });
  // The launch comes after the callback is registered, as the task may begin at once and its start
  // would be missed.
  t->launch();
  t->wait_for();
  krel::events::remove_callback(watching);
  // For home 3 the chunk covers ids 384 to 511, so the first leaf gets 384: 384 / 128 is 3 and the
  // remainder is 0.
  EXPECT_EQ(first_id / 128, home);
  EXPECT_EQ(first_id % 128, 0u) << "the lowest free id of the home";
  EXPECT_EQ(again_id, first_id);
  EXPECT_EQ(again, first) << "built in the slot of its id again";
  // If the home is chunk 0, ids 0 to 127 are all held and 128 is the lowest free one; for another
  // home, id 0 is still free.
  EXPECT_EQ(beyond_home, home == 0 ? 128u : 0u);
}

// Workers and the main thread create and release leaves at once: no two live leaves share an id
// or an address, and every id comes back.
TEST(Group, LeavesCreatedAtOnceOnEveryThreadShareNeitherIdsNorMemory) {
  constexpr int per_task = 2000;
  constexpr int tasks = 32;
  // 64 chunks of 128 ids plus 4096 more make 12288. At most 33 churns hold 37 leaves each, 1221 in
  // total, so an id at or past this bound means that ids are not being reused.
  constexpr std::uint64_t id_bound = 64 * 128 + 4096;
  // The trailing parentheses set each flag to zero; 1 marks an id whose leaf is alive.
  std::unique_ptr<std::atomic<int>[]> owner(new std::atomic<int>[id_bound]());
  std::atomic<int> clashes{0}, beyond{0};
  // Creates leaves and releases them in batches, claiming each id in the owner table while its
  // leaf lives.
  auto churn = [&](int rounds) {
    std::vector<group*> held;
    std::size_t batch = 1;
    for (int round = 0; round < rounds; ++round) {
      group* g = group_factory::create_leaf();
      g->ref();
      const std::uint64_t id = g->get_id();
      if (id >= id_bound) {
        beyond.fetch_add(1);
      } else if (owner[id].exchange(1, std::memory_order_relaxed) != 0) {
        clashes.fetch_add(1);
      }
      held.push_back(g);
      if (held.size() == batch) {
        for (group* mine : held) {
          const std::uint64_t given = mine->get_id();
          // The mark is cleared before the unref. Once the leaf is released another thread may get
          // its id at once, and a mark still set would be counted as a clash.
          if (given < id_bound) owner[given].store(0, std::memory_order_relaxed);
          mine->unref();
        }
        held.clear();
        // Batch sizes run from 1 to 37, which varies how many ids are out at a time; round 40, for
        // instance, gives 1 + 3 = 4.
        batch = 1 + static_cast<std::size_t>(round % 37);
      }
    }
    // The last batch is usually not full, so its leaves are released here; otherwise their ids
    // would stay taken and the final check would fail.
    for (group* mine : held) {
      const std::uint64_t given = mine->get_id();
      if (given < id_bound) owner[given].store(0, std::memory_order_relaxed);
      mine->unref();
    }
  };
  const int rounds = static_cast<int>(krel_test::stress_size(per_task));
  std::vector<krel::task_ptr<>> churners;
  for (int i = 0; i < tasks; ++i) {
    // The tasks refer to churn and its counters by reference, so they have to be waited for before
    // this test returns.
    churners.push_back(krel::create_task([&churn, rounds] { churn(rounds); }));
    churners.back()->launch();
  }
  // The main thread churns along with the workers, so ids are also taken from outside a worker.
  churn(rounds);
  for (krel::task_ptr<>& c : churners) c->wait_for();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(beyond.load(), 0);
  group* next = group_factory::create_leaf();
  next->ref();
  EXPECT_EQ(next->get_id(), 0u) << "every id came back";
  next->unref();
}

TEST(Group, ReferenceEventsReportTheCountAfterTheChange) {
  std::vector<std::uint32_t> reffed, unreffed;
  int created = 0, destroyed = 0;
  std::vector<krel::events::registration> watching{
      krel::events::add_callback<krel::events::group_reffed>(
          [&](const krel::events::group_reffed& r) { reffed.push_back(r.new_count); }),
      krel::events::add_callback<krel::events::group_unreffed>(
          [&](const krel::events::group_unreffed& r) { unreffed.push_back(r.new_count); }),
      krel::events::add_callback<krel::events::group_created>([&](const krel::events::group_created&) { ++created; }),
      krel::events::add_callback<krel::events::group_destroyed>(
          [&](const krel::events::group_destroyed&) { ++destroyed; })};
  {
    // The inner scope ends both handles while the callbacks are still registered; otherwise the
    // drops and the destruction would go unseen.
    krel::group_ptr g = krel::create_group();
    krel::group_ptr copy = g;
  }
  for (const auto& r : watching) krel::events::remove_callback(r);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(destroyed, 1);
  // The first handle raises the count from 0 to 1 and the copy to 2; leaving the scope takes it to
  // 1 and then to 0.
  EXPECT_EQ(reffed, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(unreffed, (std::vector<std::uint32_t>{1, 0}));
}

TEST(Group, WaitingOnAnEmptyGroupReturnsAtOnceAndRethrowsWhatItCollected) {
  int wait_events = 0;
  const auto watching = krel::events::add_callback<krel::events::group_wait_returned>(
      [&](const krel::events::group_wait_returned&) { ++wait_events; });
  krel::group_ptr g = krel::create_group();
  g->wait_for();
  // The exception is put into the group directly, so the group has something to rethrow although
  // no task ever joined it.
  g->get_impl()->add_exception(std::make_exception_ptr(std::runtime_error("kept")));
  EXPECT_THROW(g->wait_for(), std::runtime_error);
  EXPECT_THROW(g->wait_for(), std::runtime_error) << "the exceptions stay with the group";
  // A single collected exception is rethrown as its own type; from the second on, the wait throws
  // an aggregate that holds them.
  g->get_impl()->add_exception(std::make_exception_ptr(std::logic_error("second")));
  try {
    g->wait_for();
    FAIL() << "no exception";
  } catch (const krel::aggregate_exception& all) {
    EXPECT_EQ(all.get_count(), 2u);
  }
  krel::events::remove_callback(watching);
  // None of the four waits above fired the event, whether it returned or threw.
  EXPECT_EQ(wait_events, 0);
}

TEST(Group, CancelingTwiceFiresTheEventOnce) {
  int canceled = 0;
  const auto watching = krel::events::add_callback<krel::events::group_canceled>(
      [&](const krel::events::group_canceled& r) { canceled += r.canceled ? 1 : 0; });
  // The callback counts events whose canceled flag is set, so the second cancel would raise the
  // sum to 2 if it fired again.
  krel::group_ptr g = krel::create_group();
  EXPECT_FALSE(g->canceled());
  g->cancel();
  g->cancel();
  krel::events::remove_callback(watching);
  EXPECT_TRUE(g->canceled());
  EXPECT_EQ(canceled, 1);
}

TEST(Group, TaskJoiningACanceledGroupIsCanceledAndNotCounted) {
  krel::group_ptr g = krel::create_group();
  g->cancel();
  // The task is never launched; the test holds its reference and drops it at the end.
  task* t = krel::internal::make_cputask(task_attr::cpu_default, [] {});
  t->join_group(g->get_impl(), false);
  // The join itself does not fail: it cancels the task and leaves it without a group, so there is
  // no count to give back later.
  EXPECT_EQ(t->get_group(), nullptr);
  EXPECT_TRUE(t->state().load() & task_state::cancel_requested);
  EXPECT_EQ(g->get_impl()->task_count(), 0u);
  t->unref();
}

TEST(Group, AddingATaskThatHoldsNothingIsRefused) {
  krel::group_ptr g = krel::create_group();
  try {
    g->add(nullptr);
    FAIL() << "no exception";
  } catch (const krel::internal::api_assert_exception& refused) {
    // 40 is the source line of the check inside add().
    EXPECT_STREQ(refused.what(), "src/lib/group: 40 add(): null task pointer.");
  }
}

TEST(Group, TheLastTaskToLeaveFinishesTheTrigger) {
  krel::group_ptr g = krel::create_group();
  group* impl = g->get_impl();
  // Stands in for a task joining. The step from 0 to 1 makes the group take a reference to itself,
  // next to the one of the handle.
  impl->inc_task_counter();
  EXPECT_EQ(impl->get_ref_count(), 2u) << "a group with tasks holds itself";
  // A trigger exists just for a group with tasks, so this has to follow the increment; the same
  // call on the emptied group below gives null.
  krel::internal::krel_shared_ptr<task> trigger = impl->ensure_trigger_task_unless_empty(nullptr);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->attributes(), task_attr::trigger_task);
  EXPECT_EQ(impl->ensure_trigger_task_unless_empty(nullptr), trigger) << "waiters share one trigger task";
  impl->dec_task_counter(krel::internal::group_misc::lattice_lock_policy::take_lock);
  // The low part of the state word is the reference count, so completed | 1 means finished with
  // one reference left, the one in this test's pointer.
  EXPECT_EQ(trigger->state().load(), task_state::completed | 1) << "finished; only this test holds it now";
  EXPECT_EQ(impl->get_ref_count(), 1u);
  EXPECT_FALSE(impl->ensure_trigger_task_unless_empty(nullptr));
}

TEST(Group, ManyThreadsJoiningAndLeavingKeepTheCountExact) {
  krel::group_ptr g = krel::create_group();
  group* impl = g->get_impl();
  std::vector<std::thread> members;
  for (int i = 0; i < 8; ++i) {
    members.emplace_back([impl] {
      for (int k = 0; k < 20000; ++k) {
        // With eight threads the count keeps crossing between 0 and 1, so taking and dropping the
        // self-reference races too. A lost or doubled one would show as a final reference count
        // other than 1.
        impl->inc_task_counter();
        impl->dec_task_counter(krel::internal::group_misc::lattice_lock_policy::take_lock);
      }
    });
  }
  for (std::thread& member : members) member.join();
  EXPECT_EQ(impl->task_count(), 0u);
  EXPECT_EQ(impl->get_ref_count(), 1u);
}

}  // namespace

namespace {

TEST(LegacyGroup, NullGroupsAreRefusedWithTheirLine) {
  namespace legacy = krel::internal::legacy;
  const legacy::group_shared_ptr none;
  struct refusal {
    const char* function;
    // The line of the function's own null check in the legacy source; it has to follow when that
    // check moves.
    unsigned line;
    std::function<void()> call;
  };
  const refusal cases[] = {
      {"join_group", 67, [&] { legacy::join_group(none, krel::internal::krel_shared_ptr<task>()); }},
      {"wait_for", 77, [&] { legacy::wait_for(none); }},
      {"spin_wait_for", 85, [&] { legacy::spin_wait_for(none); }},
      {"finish_after", 106, [&] { legacy::finish_after(none); }},
      {"cancel", 120, [&] { legacy::cancel(none); }},
      {"canceled", 128, [&] { legacy::canceled(none); }},
  };
  for (const refusal& r : cases) {
    try {
      r.call();
      // A non-fatal failure lets the loop go on to the remaining functions.
      ADD_FAILURE() << r.function;
    } catch (const krel::internal::api_assert_exception& refused) {
      EXPECT_STREQ(refused.get_message(), "null group_shared_ptr") << r.function;
      EXPECT_STREQ(refused.get_file(), "src/lib/internal/legacy/group");
      EXPECT_EQ(refused.get_line(), r.line) << r.function;
      EXPECT_STREQ(refused.get_function(), r.function);
    }
  }
  try {
    legacy::join_group(legacy::create_group(), krel::internal::krel_shared_ptr<task>());
    ADD_FAILURE() << "no exception";
  } catch (const krel::internal::api_assert_exception& refused) {
    EXPECT_STREQ(refused.what(), "src/lib/internal/legacy/group: 68 join_group(): null task_ptr");
  }
  // A null operand is no error for intersect, which answers with a null group.
  EXPECT_FALSE(legacy::intersect(none, legacy::create_group()));
}

TEST(LegacyGroup, FinishAfterOutsideATaskIsRefused) {
  try {
    // The group is valid and the call comes from the test's own thread, so being outside a task is
    // the sole reason for refusal.
    krel::finish_after(krel::create_group());
    FAIL() << "no exception";
  } catch (const krel::api_exception& refused) {
    EXPECT_STREQ(refused.what(), "src/lib/groupptr: 24 finish_after_impl(): finish_after must be called from within a task");
  }
  try {
    // The null check comes before the check for a task, so this call, also outside a task, is
    // refused for its null group and with the other exception type.
    krel::finish_after(krel::group_ptr());
    FAIL() << "no exception";
  } catch (const krel::internal::api_assert_exception& refused) {
    EXPECT_STREQ(refused.what(), "src/lib/groupptr: 21 finish_after_impl(): null group_ptr");
  }
}

TEST(LegacyGroup, SpinWaitOnAnEmptyGroupReturnsWithoutATrigger) {
  int wait_events = 0;
  const auto watching = krel::events::add_callback<krel::events::group_wait_returned>(
      [&](const krel::events::group_wait_returned&) { ++wait_events; });
  // The missing trigger is inferred: had the call waited on one, the wait event would be expected.
  krel::internal::legacy::spin_wait_for(krel::internal::legacy::create_group());
  krel::events::remove_callback(watching);
  EXPECT_EQ(wait_events, 0);
}

}  // namespace

namespace {

TEST(Group, ANullNameGivesAnAnonymousGroup) {
  // The cast selects the const char* form; a std::string built from a null pointer would be
  // undefined behaviour.
  krel::group_ptr g = krel::create_group(static_cast<const char*>(nullptr));
  EXPECT_EQ(g->get_name(), "");
  EXPECT_EQ(g->to_string(), "<name: , bitmap: NOT IN LATTICE YET, ref_count: 1, tasks: 0, canceled: false> :type:leaf");
  EXPECT_EQ(krel::internal::legacy::create_group(static_cast<const char*>(nullptr))->get_name(), "");
}

// Canceling g asks the running blocking code of a task in g∧h to stop, as it does for g's own.
TEST(Group, CancelReachesTheRunningBlockingCodeOfAMeetBelow) {
  krel::group_ptr g = krel::create_group(), h = krel::create_group();
  krel::group_ptr below = krel::intersect(g, h);
  krel_test::until_canceled code;
  std::atomic<bool> stopped{false};
  task* t = krel::internal::make_cputask(task_attr::cpu_default | task_attr::blocking, [&code, &stopped] {
    try {
      krel::internal::current_task()->execute_blocking_code(&code);
    } catch (const krel::canceled_exception&) {
      stopped = true;
    }
  });
  t->launch_legacy(below->get_impl(), nullptr, true);
  // Cancel has to find the code already running. If it came earlier, the body might never start
  // and stopped would stay false.
  krel_test::wait_until([&code] { return code.running.load(); }, "the blocking code runs");
  g->cancel();
  krel_test::wait_until([&stopped] { return stopped.load(); }, "the blocking code was asked to stop");
  // The task counts in g through the meet, so this wait also keeps code and stopped alive until
  // the body is done with them.
  g->wait_for();
  t->unref();
}

// A group cannot become empty while a task that waits for it belongs to it.
TEST(Group, ATaskOfTheGroupCannotWaitForItNorFinishAfterIt) {
  krel::group_ptr g = krel::create_group(), h = krel::create_group();
  krel::group_ptr below = krel::intersect(g, h);
  struct attempt {
    const char* what;
    std::function<void()> call;
  };
  // Filled by the tasks and read by the test, hence the mutex.
  std::vector<std::string> refusals;
  std::mutex guard;
  const attempt attempts[] = {
      {"wait for its own group", [&] { below->wait_for(); }},
      {"wait for a group above its own", [&] { g->wait_for(); }},
      {"finish after its own group", [&] { below->finish_after(); }},
      {"finish after a group above its own", [&] { krel::finish_after(h); }},
  };
  for (const attempt& a : attempts) {
    krel::task_ptr<> t = krel::create_task([&] {
      try {
        a.call();
      } catch (const krel::api_exception& refused) {
        std::lock_guard<std::mutex> hold(guard);
        refusals.push_back(refused.get_message());
      }
    });
    // Launched into the meet, the task belongs to g and h as well, which is why waiting for either
    // would be waiting for itself.
    t->launch(below);
    t->wait_for();
    std::lock_guard<std::mutex> hold(guard);
    // The pointer difference is the index of the attempt, so after the third one (index 2) exactly
    // three refusals must be there.
    EXPECT_EQ(refusals.size(), static_cast<std::size_t>(&a - attempts + 1)) << a.what;
  }
  // A task elsewhere still waits for the group as usual.
  krel::task_ptr<> outside = krel::create_task([&] { g->wait_for(); });
  outside->launch();
  outside->wait_for();
}

}  // namespace

namespace {

// A callback that throws in the middle of a runtime step (under a lock, or with a transition half
// done) cannot leave the step: the process stops and names the event.
TEST(GroupDeathTest, ACallbackThatThrowsInsideAStepIsAFatalStopNamingTheEvent) {
  using krel::events::event_id;
  struct step {
    const char* what;
    event_id id;
    std::function<void()> run;
  };
  const step steps[] = {
      {"a task joining an empty group takes the group's self-reference", event_id::group_reffed,
       [] {
         krel::group_ptr g = krel::create_group();
         krel::task_ptr<> t = krel::create_task([] {});
         // Registered after the handle has taken its reference, so the first such event is the one
         // raised inside the launch.
         const auto throwing = krel::events::add_callback<krel::events::group_reffed>(
             [](const krel::events::group_reffed&) { throw std::runtime_error("refused"); });
         t->launch(g);
       }},
      {"a meet is made under the lattice mutex", event_id::group_created,
       [] {
         krel::group_ptr a = krel::create_group(), b = krel::create_group();
         // Both leaves exist by now, so the throw hits the creation of the meet.
         const auto throwing = krel::events::add_callback<krel::events::group_created>(
             [](const krel::events::group_created&) { throw std::runtime_error("refused"); });
         krel::intersect(a, b);
       }},
      {"a trigger task is made under the group lock", event_id::task_created,
       [] {
         krel::group_ptr g = krel::create_group();
         // Makes the group non-empty; for an empty one no trigger task would be created and the
         // callback would not run.
         g->get_impl()->inc_task_counter();
         const auto throwing = krel::events::add_callback<krel::events::task_created>(
             [](const krel::events::task_created&) { throw std::runtime_error("refused"); });
         g->get_impl()->ensure_trigger_task_unless_empty(nullptr);
       }},
      {"a waiter takes its reference under the group lock", event_id::task_reffed,
       [] {
         krel::group_ptr g = krel::create_group();
         g->get_impl()->inc_task_counter();
         const auto throwing = krel::events::add_callback<krel::events::task_reffed>(
             [](const krel::events::task_reffed&) { throw std::runtime_error("refused"); });
         g->get_impl()->ensure_trigger_task_unless_empty(nullptr);
       }},
  };
  for (const step& s : steps) {
    // The step runs in a child process, which must exit with code 1 and print the event's number.
    // The throwing callback dies with that child, so the steps need not remove it.
    EXPECT_EXIT(s.run(), testing::ExitedWithCode(1),
                "A callback of event " + std::to_string(static_cast<int>(s.id)) + " threw where no exception may pass")
        << s.what;
  }
}

}  // namespace

// Event hooks as an application sees them: registration goes through libkrel.so, firing is the
// inline code of the public header, compiled here as the header templates are.

#include <krel/events.hh>
#include <krel/exception.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace events = krel::events;
namespace log = krel::internal::log;

// No task or group lives at these addresses. The tests only pass them through events and compare
// them, so a callback added here must not dereference them.
const auto* const some_task = reinterpret_cast<const krel::internal::task*>(0x1000);
const auto* const other_task = reinterpret_cast<const krel::internal::task*>(0x2000);
const auto* const some_group = reinterpret_cast<const krel::internal::group*>(0x3000);

class EventHooksTest : public testing::Test {
 protected:
  // Many callbacks capture locals of their test by reference, and the table is shared by the whole
  // process. Without this removal a later test that fires the same event would call into a
  // finished test's stack frame.
  void TearDown() override { events::remove_all_callbacks(); }
};

// Fires one event of every id that has a record.
void fire_every_event() {
  // RecordsCarryTheirFieldsExactly depends on both the order and the arguments of these calls: its
  // expected list follows this sequence, from event 5 (group_canceled) to event 34
  // (tree_pool_node_taken). Moving a call or changing a value here means changing that list too.
  log::fire_event<events::buffers_acquired>();
  log::fire_event<events::group_canceled>(some_group, true);
  log::fire_event<events::group_created>(some_group);
  log::fire_event<events::group_destroyed>(some_group);
  log::fire_event<events::group_reffed>(some_group, 2u);
  log::fire_event<events::group_unreffed>(some_group, 1u);
  log::fire_event<events::group_wait_returned>(some_group);
  log::fire_event<events::task_joined_unlaunched_cache>(some_task);
  log::fire_event<events::object_ref_count_changed>(static_cast<const void*>(some_group), 3u);
  log::fire_event<events::runtime_disabled>();
  log::fire_event<events::runtime_enabled>(std::size_t{4});
  log::fire_event<events::new_dependency>(some_task, other_task);
  log::fire_event<events::task_cleanup>(some_task, false, true);
  log::fire_event<events::task_created>(some_task);
  log::fire_event<events::task_destroyed>(some_task);
  log::fire_event<events::execution_begins>(some_task, false, false, false, std::uint16_t{3});
  log::fire_event<events::task_finished>(some_task);
  log::fire_event<events::task_queue_set_built>(std::uint64_t{8}, std::uint64_t{0}, std::uint64_t{4}, std::uint64_t{5});
  log::fire_event<events::task_reffed>(some_task, 2u);
  log::fire_event<events::task_sent_to_runtime>(some_task);
  log::fire_event<events::task_stolen>(std::uint64_t{0x1000}, std::uint64_t{5});
  log::fire_event<events::task_unreffed>(some_task, 1u);
  log::fire_event<events::task_wait>(some_task, true);
  log::fire_event<events::wait_done_inline>(some_task);
  log::fire_event<events::trigger_task_scheduled>(some_task);
  log::fire_event<events::tree_pool_new_slab>();
  log::fire_event<events::tree_pool_node_taken>();
}

TEST_F(EventHooksTest, TableExistsFromLoadWithEverySlotEmpty) {
  const log::handler_table* table = log::user_handlers::s_handlers.load();
  ASSERT_NE(table, nullptr);
  for (std::size_t id = 0; id < events::event_count; ++id) EXPECT_EQ(table->slots[id].load(), nullptr) << id;
  // With all slots null, firing has nothing to call; this step passes simply by returning for each
  // event.
  fire_every_event();
}

TEST_F(EventHooksTest, CallbacksOfOneIdRunInRegistrationOrderWithTheSameRecord) {
  std::vector<std::string> calls;
  std::vector<const void*> records;
  // Builds a callback that logs under the given name. The inner lambda copies `name`, because that
  // parameter is gone once the outer call returns, while the two vectors outlive the firing and
  // are captured by reference.
  auto recording = [&](const char* name) {
    return [&, name](const void* record, const log::event_context* context) {
      calls.push_back(name);
      records.push_back(record);
      // The OR of the three words is zero only when each of them is zero, so one check covers them
      // all.
      EXPECT_EQ(context->reserved[0] | context->reserved[1] | context->reserved[2], 0u);
      const auto* reffed = static_cast<const events::task_reffed*>(record);
      EXPECT_EQ(reffed->reffed_task, some_task);
      EXPECT_EQ(reffed->new_count, 2u);
    };
  };
  events::add_callback(events::event_id::task_reffed, recording("first"));
  events::add_callback(events::event_id::task_reffed, recording("second"));
  // Registered between the others on purpose: it must neither run when task_reffed fires nor
  // disturb the order of that event's own callbacks.
  events::add_callback(events::event_id::task_unreffed, recording("other id"));
  events::add_callback(events::event_id::task_reffed, recording("third"));

  log::fire_event<events::task_reffed>(some_task, 2u);

  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
  // An assertion rather than an expectation, because the lines below index three elements and
  // would read past the end of a shorter vector.
  ASSERT_EQ(records.size(), 3u);
  // Equal addresses show that one record is built per firing and handed to each callback in turn,
  // not a copy for each.
  EXPECT_EQ(records[0], records[1]);
  EXPECT_EQ(records[1], records[2]);
}

// Every record arrives with its fields as the site passed them.
TEST_F(EventHooksTest, RecordsCarryTheirFieldsExactly) {
  // Each entry is the event's number followed by its fields, with booleans and pointer comparisons
  // printed as 1 or 0. For example, execution_begins with some_task, three false flags and thread
  // 3 gives "23 1000 3": the leading 1 says the task pointer matched.
  std::vector<std::string> seen;
  events::add_callback<events::execution_begins>([&](const events::execution_begins& r) {
    seen.push_back("23 " + std::to_string(r.started_task == some_task) + std::to_string(r.gpu) +
                   std::to_string(r.blocking) + std::to_string(r.no_scheduler) + " " +
                   std::to_string(r.device_thread_id));
  });
  events::add_callback<events::task_queue_set_built>([&](const events::task_queue_set_built& r) {
    seen.push_back("25 " + std::to_string(r.queue_count) + " " + std::to_string(r.shared_queue_steal_id) + " " +
                   std::to_string(r.main_deque_steal_id) + " " + std::to_string(r.first_worker_deque_steal_id));
  });
  events::add_callback<events::runtime_enabled>(
      [&](const events::runtime_enabled& r) { seen.push_back("15 " + std::to_string(r.cpu_exec_contexts)); });
  events::add_callback<events::task_cleanup>([&](const events::task_cleanup& r) {
    seen.push_back("18 " + std::to_string(r.cleaned_task == some_task) + std::to_string(r.canceled) +
                   std::to_string(r.was_in_unlaunched_cache));
  });
  events::add_callback<events::new_dependency>([&](const events::new_dependency& r) {
    seen.push_back("17 " + std::to_string(r.predecessor == some_task) + std::to_string(r.successor == other_task));
  });
  events::add_callback<events::group_canceled>([&](const events::group_canceled& r) {
    seen.push_back("5 " + std::to_string(r.canceled_group == some_group) + std::to_string(r.canceled));
  });
  // `entry` is printed in decimal, so the 0x1000 that was fired appears as 4096 in the expected
  // list.
  events::add_callback<events::task_stolen>([&](const events::task_stolen& r) {
    seen.push_back("28 " + std::to_string(r.entry) + " " + std::to_string(r.victim_steal_id));
  });
  events::add_callback<events::object_ref_count_changed>([&](const events::object_ref_count_changed& r) {
    seen.push_back("12 " + std::to_string(r.object == some_group) + " " + std::to_string(r.new_count));
  });
  events::add_callback<events::tree_pool_node_taken>([&](const events::tree_pool_node_taken&) { seen.push_back("34"); });

  fire_every_event();
  // A second firing with mixed flags tells neighbouring fields apart, which three equal flags
  // cannot: true, false, true gives "1101" after the pointer's 1. 65535 is the largest 16-bit
  // value, so a narrower or signed field would show up.
  log::fire_event<events::execution_begins>(some_task, true, false, true, std::uint16_t{65535});

  // The entries stand in firing order, not in the order of the registrations above, which begin
  // with event 23.
  EXPECT_EQ(seen, (std::vector<std::string>{"5 11", "12 1 3", "15 4", "17 11", "18 101", "23 1000 3",
                                            "25 8 0 4 5", "28 4096 5", "34", "23 1101 65535"}));
}

TEST_F(EventHooksTest, EmptyCallbackRaisesBadFunctionCallAfterTheOnesBeforeIt) {
  int working_calls = 0;
  events::add_callback<events::task_created>([&](const events::task_created&) { ++working_calls; });
  // Registration accepts an empty callback without complaint; the exception comes only when a
  // firing tries to call it.
  events::add_callback(events::event_id::task_created, log::event_callback{});
  int after_calls = 0;
  events::add_callback<events::task_created>([&](const events::task_created&) { ++after_calls; });

  EXPECT_THROW(log::fire_event<events::task_created>(some_task), std::bad_function_call);
  EXPECT_EQ(working_calls, 1);
  // The exception leaves the loop over the callbacks at the second one, so the third is never
  // reached.
  EXPECT_EQ(after_calls, 0);
}

TEST_F(EventHooksTest, ExceptionOfACallbackLeavesTheFiring) {
  events::add_callback<events::task_reffed>(
      [](const events::task_reffed&) { throw krel::api_exception("refused", "tests/events", 1, "callback"); });
  // The exception reaches the code that fired the event with its own type, neither swallowed nor
  // wrapped.
  EXPECT_THROW(log::fire_event<events::task_reffed>(some_task, 2u), krel::api_exception);
}

TEST_F(EventHooksTest, ExceptionWhereNoneMayPassIsAFatalStopNamingIt) {
  events::add_callback<events::task_cleanup>(
      [](const events::task_cleanup&) { throw std::runtime_error("callback failed"); });
  // The firing runs in a child process, so the stop ends only that child and this test carries on.
  // The pattern asks for exit code 1, an ordinary exit rather than a signal, and for a message
  // with the event's number and the exception's text.
  EXPECT_EXIT(log::fire_event_noexcept<events::task_cleanup>(some_task, false, false), testing::ExitedWithCode(1),
              "FATAL .*src/lib/internal/log/user_handlers:[0-9]+ stop_for_escaped_callback_exception\\(\\) A callback "
              "of event 18 threw where no exception may pass: callback failed");

  events::remove_all_callbacks();
  // Here the exception is raised by the empty std::function itself instead of by a callback's
  // body, and its what() text must reach the message in the same way.
  events::add_callback(events::event_id::task_destroyed, log::event_callback{});
  EXPECT_EXIT(log::fire_event_noexcept<events::task_destroyed>(some_task), testing::ExitedWithCode(1),
              "A callback of event 21 threw where no exception may pass: bad_function_call");
}

TEST_F(EventHooksTest, NoexceptFiringWithoutExceptionCallsEveryCallback) {
  int calls = 0;
  events::add_callback<events::task_cleanup>([&](const events::task_cleanup&) { ++calls; });
  events::add_callback<events::task_cleanup>([&](const events::task_cleanup&) { ++calls; });
  log::fire_event_noexcept<events::task_cleanup>(some_task, true, false);
  EXPECT_EQ(calls, 2);
}

TEST_F(EventHooksTest, RemovedCallbackIsNoLongerCalledAndTheOthersKeepTheirOrder) {
  std::string calls;
  auto a = events::add_callback<events::task_finished>([&](const events::task_finished&) { calls += 'a'; });
  auto b = events::add_callback<events::task_finished>([&](const events::task_finished&) { calls += 'b'; });
  events::add_callback<events::task_finished>([&](const events::task_finished&) { calls += 'c'; });
  // The number is what distinguishes two registrations of the same event, so removal can pick out
  // one of them.
  EXPECT_NE(a.number, b.number);

  EXPECT_TRUE(events::remove_callback(b));
  // A registration is good for one removal: the second attempt finds nothing, returns false and
  // leaves the other callbacks alone.
  EXPECT_FALSE(events::remove_callback(b));
  log::fire_event<events::task_finished>(some_task);
  EXPECT_EQ(calls, "ac");

  EXPECT_TRUE(events::remove_callback(a));
  events::add_callback<events::task_finished>([&](const events::task_finished&) { calls += 'd'; });
  log::fire_event<events::task_finished>(some_task);
  // The first firing appended "ac". Then `a` was removed and `d` registered, so the second firing
  // appends "cd": a new callback goes to the end and does not fill the place of a removed one.
  EXPECT_EQ(calls, "accd");
}

TEST_F(EventHooksTest, RemovingTheLastCallbackEmptiesTheSlot) {
  auto only = events::add_callback<events::task_wait>([](const events::task_wait&) {});
  EXPECT_NE(log::user_handlers::handlers_of(events::event_id::task_wait), nullptr);
  EXPECT_TRUE(events::remove_callback(only));
  // The slot goes back to null rather than holding an empty list, the same state as before the
  // first registration.
  EXPECT_EQ(log::user_handlers::handlers_of(events::event_id::task_wait), nullptr);
}

TEST_F(EventHooksTest, RemoveAllEmptiesEverySlot) {
  int calls = 0;
  auto kept = events::add_callback<events::group_created>([&](const events::group_created&) { ++calls; });
  events::add_callback<events::task_created>([&](const events::task_created&) { ++calls; });
  events::remove_all_callbacks();
  fire_every_event();
  EXPECT_EQ(calls, 0);
  // Removing everything also uses up the registrations handed out earlier, so this one no longer
  // matches a callback.
  EXPECT_FALSE(events::remove_callback(kept));
  for (std::size_t id = 0; id < events::event_count; ++id)
    EXPECT_EQ(log::user_handlers::handlers_of(static_cast<events::event_id>(id)), nullptr) << id;
}

TEST_F(EventHooksTest, IdOutsideTheTableIsRefused) {
  // Valid ids are the slot indexes 0 to event_count - 1, which makes event_count itself the
  // smallest value that must be refused.
  EXPECT_THROW(events::add_callback(static_cast<events::event_id>(events::event_count), [](const void*, const log::event_context*) {}),
               krel::internal::api_assert_exception);
}

// Counts the callbacks that one firing on this thread made.
thread_local long calls_on_this_thread = 0;

// Registration publishes whole lists while other threads fire: every firing sees a complete list,
// and a callback registered before a firing begins (in happens-before order) is called by it.
TEST_F(EventHooksTest, RegistrationWhileOtherThreadsFire) {
  constexpr int firing_threads = 4;
  constexpr int rounds = 200;
  // The number of callbacks a firing may count on. It is raised only after the registrations it
  // stands for are complete, so a thread that reads r here must see at least r callbacks.
  std::atomic<int> announced{0};
  std::atomic<bool> stop{false};
  auto counting = [](const events::task_stolen&) { ++calls_on_this_thread; };
  // One element per thread, written by that thread alone and read after the joins, so plain longs
  // are enough.
  std::vector<long> short_firings(firing_threads, 0);
  std::vector<std::thread> firing;
  for (int t = 0; t < firing_threads; ++t)
    firing.emplace_back([&, t] {
      while (!stop.load(std::memory_order_acquire)) {
        // Must be read before the firing. The acquire pairs with the release store in the
        // registering loop, which makes the first r registrations visible to the firing once r has
        // been read.
        const int registered_before = announced.load(std::memory_order_acquire);
        calls_on_this_thread = 0;
        log::fire_event<events::task_stolen>(std::uint64_t{1}, std::uint64_t{4});
        // More calls than announced are normal, since callbacks may be added between the load and
        // the firing. Only fewer would mean that a firing missed one.
        if (calls_on_this_thread < registered_before) ++short_firings[t];
      }
    });
  std::vector<events::registration> added;
  for (int r = 1; r <= rounds; ++r) {
    added.push_back(events::add_callback<events::task_stolen>(counting));
    // The extra callback goes in before the old one comes out, so the live count never falls below
    // the announced one. In round 3 it goes from 2 to 3, back to 2 and up to 3, while `announced`
    // still says 2.
    if (r % 3 == 0) {
      // A removal and a new registration leave r callbacks.
      ASSERT_TRUE(events::remove_callback(added.front()));
      // Keeps `added` equal to the live registrations, oldest first, so the next removal again
      // gets one that is still registered.
      added.erase(added.begin());
      added.push_back(events::add_callback<events::task_stolen>(counting));
    }
    announced.store(r, std::memory_order_release);
  }
  stop.store(true, std::memory_order_release);
  for (std::thread& t : firing) t.join();
  for (int t = 0; t < firing_threads; ++t) EXPECT_EQ(short_firings[t], 0) << t;

  calls_on_this_thread = 0;
  log::fire_event<events::task_stolen>(std::uint64_t{1}, std::uint64_t{4});
  // Each round adds one callback net. Over 200 rounds, 66 are divisible by 3, so 266 registrations
  // less 66 removals leave 200.
  EXPECT_EQ(calls_on_this_thread, rounds);
}

}  // namespace

/*
 * Follows one callback table through the log's life: init puts a new, empty table in place of the
 * one present at load, and pause, resume and shutdown leave that table and its callbacks working.
 * Dumping, even twice, prints to neither standard stream.
 */
#include <krel/events.hh>
#include <krel/internal/log/log.hh>

#include <gtest/gtest.h>

namespace {

namespace events = krel::events;
namespace log = krel::internal::log;

TEST(Log, InitInstallsAFreshEmptyTableThatShutDownKeeps) {
  int calls = 0;
  events::add_callback<events::runtime_disabled>([&](const events::runtime_disabled&) { ++calls; });
  const log::handler_table* load_time_table = log::user_handlers::s_handlers.load();

  log::init();
  const log::handler_table* table = log::user_handlers::s_handlers.load();
  EXPECT_NE(table, load_time_table);
  for (std::size_t id = 0; id < events::event_count; ++id) EXPECT_EQ(table->slots[id].load(), nullptr) << id;
  log::fire_event<events::runtime_disabled>();
  EXPECT_EQ(calls, 0) << "a callback registered before init is not in the new table";

  events::add_callback<events::runtime_disabled>([&](const events::runtime_disabled&) { ++calls; });
  log::pause();
  log::resume();
  log::shutdown();
  EXPECT_EQ(log::user_handlers::s_handlers.load(), table);
  log::fire_event<events::runtime_disabled>();
  EXPECT_EQ(calls, 1);
  // The second callback refers to the local `calls`, and shutdown has left it in the table, so it
  // must go before this test returns.
  events::remove_all_callbacks();
}

TEST(Log, DumpWritesNothing) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  log::dump();
  log::dump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

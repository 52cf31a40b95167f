// Waits inside tasks on workers: deep and nested waits run on the workers' own OS threads, a
// waiter goes on on the thread it waited on with its thread-local values, errno and the exception
// it was handling, and waits race with cancels and exceptions. The suite also runs with one and
// two workers.

#include "stress.hh"

#include <krel/events.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t workers() { return krel::internal::g_cpu_num_exec_ctx; }

int os_threads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

int mappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// The most OS threads the process had at any of the moments noted.
class thread_peak {
 public:
  void note() {
    const int now = os_threads();
    int seen = m_peak.load();
    while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
    }
  }
  int peak() const { return m_peak.load(); }

 private:
  std::atomic<int> m_peak{0};
};

template <typename Body>
void run_in_a_task(Body body) {
  krel::task_ptr<> t = krel::create_task(std::move(body));
  t->launch();
  t->wait_for();
}

// Every waiter of the chain waits for its child: far beyond the ten levels that run inline.
int chain(int depth, thread_peak& threads) {
  if (depth == 0) {
    threads.note();
    return 0;
  }
  int below = -1;
  krel::task_ptr<> child = krel::create_task([&below, depth, &threads] { below = chain(depth - 1, threads); });
  child->launch();
  child->wait_for();
  return below + 1;
}

long fib_with_waits(int n, thread_peak& threads) {
  if (n < 2) {
    if (n == 1) threads.note();
    return n;
  }
  long left = 0;
  krel::task_ptr<> half = krel::create_task([&left, n, &threads] { left = fib_with_waits(n - 1, threads); });
  half->launch();
  const long right = fib_with_waits(n - 2, threads);
  half->wait_for();
  return left + right;
}

TEST(Waits, DeepRecursionWithAWaitPerCallNeedsNoThreadOfItsOwn) {
  thread_peak threads;
  int depth = -1;
  long fib = -1;
  run_in_a_task([&] {
    depth = chain(200, threads);
    fib = fib_with_waits(21, threads);
  });
  EXPECT_EQ(depth, 200);
  EXPECT_EQ(fib, 10946);
  EXPECT_LE(threads.peak(), static_cast<int>(workers()) + 8);
}

// Each level waits for a group of its own, which no waiter can run inline: every wait hands the
// core over.
long tree_of_groups(int depth, int leaf_every, thread_peak& threads, std::atomic<long>& leaves) {
  if (depth == 0) {
    if (leaves.fetch_add(1) % leaf_every == 0) threads.note();
    return 1;
  }
  long left = 0;
  krel::group_ptr half = krel::create_group();
  krel::launch(half, [&left, depth, leaf_every, &threads, &leaves] {
    left = tree_of_groups(depth - 1, leaf_every, threads, leaves);
  });
  const long right = tree_of_groups(depth - 1, leaf_every, threads, leaves);
  half->wait_for();
  return left + right;
}

TEST(Waits, NestedGroupWaitsNeverExceedTheWorkersPlusEightThreads) {
  constexpr int depth = 16;
  thread_peak threads;
  std::atomic<long> leaves{0};
  long counted = 0;
  run_in_a_task([&] { counted = tree_of_groups(depth, 64, threads, leaves); });
  EXPECT_EQ(counted, 1L << depth);
  EXPECT_EQ(leaves.load(), 1L << depth);
  EXPECT_LE(threads.peak(), static_cast<int>(workers()) + 8);
}

// Hand-overs take pooled stacks and give them back: many in a row map no more memory.
TEST(Waits, HandOversReuseTheirStacks) {
  run_in_a_task([] {
    for (int i = 0; i < 50; ++i) krel::internal::task::yield();
  });
  const int before = mappings();
  thread_peak threads;
  run_in_a_task([&] {
    for (int i = 0; i < 2000; ++i) {
      krel::group_ptr g = krel::create_group();
      krel::launch(g, [] {});
      g->wait_for();
      krel::internal::task::yield();
    }
    threads.note();
  });
  // A stack is two mappings (its guard page and the rest), and each worker keeps a few of its own;
  // a stack per hand-over would add eight thousand.
  EXPECT_LE(mappings() - before, 64 + 4 * static_cast<int>(workers()));
  EXPECT_LE(threads.peak(), static_cast<int>(workers()) + 8);
}

thread_local int t_marker = 0;

// The group's task runs on the replacement loop, on the waiter's own OS thread with one worker:
// it sets errno and a thread-local value of its own.
TEST(Waits, AWaiterGoesOnOnItsThreadWithItsThreadLocalValuesAndErrno) {
  struct seen {
    std::thread::id thread;
    const int* marker_address;
    int marker;
    int error;
  };
  thread_local int t_other = 0;
  seen before{}, after_group{}, after_yield{};
  auto look = [] { return seen{std::this_thread::get_id(), &t_marker, t_marker, errno}; };
  run_in_a_task([&] {
    t_marker = 4711;
    errno = EDOM;
    before = look();
    krel::group_ptr g = krel::create_group();
    for (int i = 0; i < 4; ++i) {
      krel::launch(g, [] {
        errno = ERANGE;
        t_other = 17;
      });
    }
    g->wait_for();
    after_group = look();
    krel::launch([] { errno = EINTR; });
    krel::internal::task::yield();
    after_yield = look();
  });
  for (const seen& after : {after_group, after_yield}) {
    EXPECT_EQ(after.thread, before.thread);
    EXPECT_EQ(after.marker_address, before.marker_address);
    EXPECT_EQ(after.marker, 4711);
    EXPECT_EQ(after.error, EDOM);
  }
}

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
}

// The tasks that run while the waiter is parked throw exceptions of their own and park inside
// their handlers too; each must find its own exception in hand when it goes on. Returns how many
// did not.
int wait_while_others_throw() {
  std::atomic<int> mixed_up{0};
  krel::group_ptr g = krel::create_group();
  for (int i = 0; i < 4; ++i) {
    krel::launch(g, [i, &mixed_up] {
      const std::string own = "inner " + std::to_string(i);
      try {
        throw std::runtime_error(own);
      } catch (const std::exception&) {
        krel::internal::task::yield();
        if (what_of(std::current_exception()) != own) mixed_up.fetch_add(1);
      }
      if (std::current_exception() != nullptr) mixed_up.fetch_add(1);
    });
  }
  g->wait_for();
  return mixed_up.load();
}

TEST(Waits, AWaitInsideAHandlerKeepsTheExceptionBeingHandled) {
  std::string current, rethrown;
  int mixed_up = -1;
  run_in_a_task([&] {
    try {
      throw std::runtime_error("outer");
    } catch (const std::exception&) {
      mixed_up = wait_while_others_throw();
      current = what_of(std::current_exception());
      try {
        throw;
      } catch (const std::exception& again) {
        rethrown = again.what();
      }
    }
  });
  EXPECT_EQ(mixed_up, 0);
  EXPECT_EQ(current, "outer");
  EXPECT_EQ(rethrown, "outer");
}

TEST(Waits, AWaitWhileUnwindingKeepsTheExceptionInFlight) {
  struct waits_when_destroyed {
    int* in_flight_before;
    int* in_flight_after;
    int* mixed_up;
    ~waits_when_destroyed() {
      *in_flight_before = std::uncaught_exceptions();
      *mixed_up = wait_while_others_throw();
      *in_flight_after = std::uncaught_exceptions();
    }
  };
  int before = -1, after = -1, mixed_up = -1;
  std::string caught;
  run_in_a_task([&] {
    try {
      waits_when_destroyed guard{&before, &after, &mixed_up};
      throw std::runtime_error("unwinding");
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(mixed_up, 0);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(caught, "unwinding");
}

// Groups whose tasks throw, get canceled from another task, or both, while a task waits for each
// group and for single tasks: every wait returns exactly once, with an outcome its group allows,
// and no task runs twice.
TEST(Waits, WaitsRaceWithCancelsAndExceptions) {
  const int rounds = static_cast<int>(krel_test::stress_size(400));
  constexpr int per_group = 4;
  std::atomic<int> returned{0}, threw{0}, normal{0}, ran{0};
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(rounds) * per_group);
  std::vector<krel::task_ptr<>> waiters;
  for (int round = 0; round < rounds; ++round) {
    waiters.push_back(krel::create_task([&, round] {
      krel::group_ptr g = krel::create_group();
      for (int i = 0; i < per_group; ++i) {
        krel::launch(g, [&, round, i] {
          runs[static_cast<std::size_t>(round) * per_group + i].fetch_add(1);
          ran.fetch_add(1);
          if ((round + i) % 3 == 0) throw std::runtime_error("failed");
          if (round % 5 == 0) krel::internal::task::yield();
        });
      }
      krel::task_ptr<> canceler = krel::create_task([g] {
        if (g) g->cancel();
      });
      if (round % 2 == 0) canceler->launch();
      krel::task_ptr<> canceled_child = krel::create_task([] {});
      canceled_child->cancel();
      canceled_child->launch();
      try {
        g->wait_for();
        normal.fetch_add(1);
      } catch (...) {
        threw.fetch_add(1);
      }
      EXPECT_THROW(canceled_child->wait_for(), krel::canceled_exception);
      if (round % 2 == 0) canceler->wait_for();
      returned.fetch_add(1);
    }));
    waiters.back()->launch();
  }
  for (krel::task_ptr<>& w : waiters) w->wait_for();
  EXPECT_EQ(returned.load(), rounds);
  EXPECT_EQ(normal.load() + threw.load(), rounds);
  // Every group with a throwing task reports it.
  EXPECT_GE(threw.load(), rounds * 3 / 4);
  for (const std::atomic<int>& r : runs) EXPECT_LE(r.load(), 1);
}

// A wait for a group on a worker runs the group's tasks it finds on top of its own deque and, with
// no event callback registered, needs no trigger task when they empty the group; with one it keeps
// the trigger task. Either way a group wait returns only once every task of the group has finished,
// and throws exactly when one of them threw. Each group's tasks wait for groups of their own, so
// that other workers steal some of them and waiters hand over.
struct group_wait_case {
  const char* name;
  bool watched;
};

class GroupWaits : public testing::TestWithParam<group_wait_case> {};

TEST_P(GroupWaits, ReturnOnlyOnceEveryTaskFinishedWithTheExceptionsOfTheGroup) {
  std::optional<krel::events::registration> watching;
  if (GetParam().watched)
    watching = krel::events::add_callback<krel::events::runtime_enabled>([](const krel::events::runtime_enabled&) {});
  const int rounds = static_cast<int>(krel_test::stress_size(3000));
  constexpr int per_group = 3;
  constexpr int inner_per_group = 2;
  const std::size_t tasks = static_cast<std::size_t>(rounds) * per_group * (inner_per_group + 1);
  std::vector<std::atomic<int>> runs(tasks);
  std::atomic<int> early{0}, outcome_wrong{0}, waits{0};
  // One round after another, so that the oldest entries of the waiter's deque, which other workers
  // steal first, are the tasks of the group it waits for.
  run_in_a_task([&] {
    for (int round = 0; round < rounds; ++round) {
      krel::group_ptr g = krel::create_group();
      std::atomic<int> finished{0};
      const bool throws = round % 7 == 0;
      for (int i = 0; i < per_group; ++i) {
        krel::launch(g, [&, round, i] {
          const std::size_t first = (static_cast<std::size_t>(round) * per_group + i) * (inner_per_group + 1);
          runs[first].fetch_add(1);
          krel::group_ptr inner = krel::create_group();
          std::atomic<int> inner_finished{0};
          for (int j = 1; j <= inner_per_group; ++j) {
            krel::launch(inner, [&runs, &inner_finished, first, j] {
              runs[first + static_cast<std::size_t>(j)].fetch_add(1);
              inner_finished.fetch_add(1);
            });
          }
          inner->wait_for();
          if (inner_finished.load() != inner_per_group) early.fetch_add(1);
          waits.fetch_add(1);
          finished.fetch_add(1);
          if (throws && i == 0) throw std::runtime_error("failed");
        });
      }
      bool threw = false;
      try {
        g->wait_for();
      } catch (const std::runtime_error&) {
        threw = true;
      }
      if (finished.load() != per_group) early.fetch_add(1);
      if (threw != throws) outcome_wrong.fetch_add(1);
      waits.fetch_add(1);
    }
  });
  if (watching) krel::events::remove_callback(*watching);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(outcome_wrong.load(), 0);
  EXPECT_EQ(waits.load(), rounds * (per_group + 1));
  for (const std::atomic<int>& r : runs) ASSERT_EQ(r.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCallbacks, GroupWaits,
                         testing::Values(group_wait_case{"NoCallback", false}, group_wait_case{"Watched", true}),
                         [](const testing::TestParamInfo<group_wait_case>& info) { return info.param.name; });

// The events of one task's life, as a watching callback sees them.
class task_events {
 public:
  task_events() {
    m_reffed = krel::events::add_callback<krel::events::task_reffed>(
        [seen = m_seen](const krel::events::task_reffed& r) { seen->record(r.reffed_task, "reffed"); });
    m_unreffed = krel::events::add_callback<krel::events::task_unreffed>(
        [seen = m_seen](const krel::events::task_unreffed& r) { seen->record(r.unreffed_task, "unreffed"); });
    m_inline = krel::events::add_callback<krel::events::wait_done_inline>(
        [seen = m_seen](const krel::events::wait_done_inline& r) { seen->record(r.inlined_task, "inline"); });
  }
  ~task_events() {
    krel::events::remove_callback(m_reffed);
    krel::events::remove_callback(m_unreffed);
    krel::events::remove_callback(m_inline);
  }
  int count(const void* t, const std::string& what) {
    std::lock_guard<std::mutex> hold(m_seen->mutex);
    return static_cast<int>(std::count(m_seen->events.begin(), m_seen->events.end(), std::make_pair(t, what)));
  }

 private:
  // Shared with the callbacks: a worker's firing under way (the end of the stub task that woke a
  // waiting thread) may call one after its removal, and after the test has returned.
  struct seen_events {
    void record(const void* t, const char* what) {
      std::lock_guard<std::mutex> hold(mutex);
      events.emplace_back(t, what);
    }
    std::mutex mutex;
    std::vector<std::pair<const void*, std::string>> events;
  };
  std::shared_ptr<seen_events> m_seen = std::make_shared<seen_events>();
  krel::events::registration m_reffed, m_unreffed, m_inline;
};

// One worker, so that nobody steals the entries: a waiter that runs the newest entry of its own
// deque inline takes the entry out, and its reference with it. An older entry stays queued: the
// waiter takes a reference that stands for it, which the entry's failed claim drops later.
TEST(InlineWaits, TheNewestEntryOfTheOwnDequeIsTakenOutInsteadOfLeftStale) {
  if (workers() != 1) GTEST_SKIP() << "needs a single worker";
  task_events events;
  const void *newest = nullptr, *older = nullptr;
  std::atomic<int> runs{0};
  run_in_a_task([&] {
    krel::task_ptr<> first = krel::create_task([&runs] { runs.fetch_add(1); });
    krel::task_ptr<> second = krel::create_task([&runs] { runs.fetch_add(1); });
    first->launch();
    second->launch();
    newest = second.get()->get_impl();
    older = first.get()->get_impl();
    first->wait_for();   // second lies above it
    second->wait_for();  // now the newest entry
    EXPECT_EQ(runs.load(), 2);
  });
  EXPECT_EQ(events.count(newest, "inline"), 1);
  EXPECT_EQ(events.count(newest, "reffed"), 0);
  EXPECT_EQ(events.count(older, "inline"), 1);
  EXPECT_EQ(events.count(older, "reffed"), 1);
  // Finishing drops the launch reference, the handle its own; the older entry's failed claim,
  // once the worker comes to it, drops the reference the waiter took for it.
  EXPECT_TRUE(krel_test::eventually([&] { return events.count(older, "unreffed") == 3; }));
  EXPECT_EQ(events.count(newest, "unreffed"), 2);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace

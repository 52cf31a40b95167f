// Pipelines through the public interface: launch, tasks that run a pipeline, and what a stage
// function can do through its context.

#include "pipeline_stages.hh"
#include "stress.hh"

#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using context = krel::pipeline_context<>;

// Counts each iteration's calls of one stage.
class iteration_counts {
 public:
  // Two slots more than the iterations expected: slot 0 catches an iteration numbered zero, and
  // slot n + 1 gathers everything above n. With n = 3 there are five slots, and a call for
  // iteration 9 is counted in slot 4.
  explicit iteration_counts(std::size_t n) : m_calls(n + 2) {}
  // The index is clamped, so a run that goes too far is recorded instead of writing outside the
  // vector. The increment is atomic because a parallel stage calls this from several threads at
  // once.
  void add(std::size_t i) { m_calls[std::min(i, m_calls.size() - 1)].fetch_add(1); }
  // Iterations 1 to `expected` ran exactly once each, and no other.
  void expect_exactly(std::size_t expected) {
    // Every call in slot 0 is wrong, since iterations start at 1; each other slot adds one when
    // its count differs from what is wanted. With n = 64 and `expected` = 5, slots 1 to 5 must
    // hold 1 and slots 6 to 65 must hold 0. `expected` must not exceed n, or the overflow slot
    // would be taken for a real iteration. Call it once the run has ended, as the slots are read
    // one after another.
    std::size_t wrong = m_calls[0].load();
    for (std::size_t i = 1; i < m_calls.size(); ++i) wrong += m_calls[i].load() != (i <= expected ? 1u : 0u);
    EXPECT_EQ(wrong, 0u) << "iterations 1 to " << expected << " did not each run once";
  }

 private:
  // Atomics can be neither copied nor moved, so the vector gets its full size in the constructor
  // and cannot grow later.
  std::vector<std::atomic<std::uint32_t>> m_calls;
};

// Whether the exception is a cancellation, alone or gathered with others.
bool is_cancellation(const std::exception_ptr& error) {
  // Rethrowing is the way to reach the type behind an exception_ptr. The pointer must not be null,
  // so callers test it first.
  try {
    std::rethrow_exception(error);
  } catch (const krel::canceled_exception&) {
    return true;
  } catch (const krel::aggregate_exception& several) {
    // Aggregates may hold other aggregates, hence the recursion. A single member that is no
    // cancellation decides against the whole; an aggregate with no members counts as a
    // cancellation.
    for (const std::exception_ptr& one : several.get_exceptions())
      if (!is_cancellation(one)) return false;
    return true;
  } catch (...) {
    return false;
  }
}

// Runs the call and returns the text of the std::exception it throws, or an empty string when it
// returns normally. Comparing the result with a full message therefore also checks that the call
// threw. Exceptions of other types pass through to the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(Pipeline, APipelineWithoutStagesLaunchesToNothingButCannotBecomeATask) {
  krel::pattern::pipeline<> p;
  krel::launch(p, 10);
  krel::launch(p, 0);
  EXPECT_EQ(message_of([&] { krel::create_task(p, 3); }),
            "include/krel/pipeline: 191 create_task(): The pipeline has no stages.");
  EXPECT_EQ(message_of([&] { krel::create_task(p); }),
            "include/krel/pipeline: 168 create_task(): The pipeline has no stages.");
  std::atomic<int> calls{0};
  // The launches without stages have not closed the pipeline: a stage can still be added here, and
  // only the launch that follows makes the next addition fail.
  p.add_stage(krel::serial_stage([&](context&) { calls.fetch_add(1); }));
  krel::launch(p, 10);
  EXPECT_EQ(calls.load(), 10);
  EXPECT_EQ(message_of([&] { p.add_stage(krel::serial_stage([](context&) {})); }),
            "include/krel/internal/patterns/pipeline/pipelineskeleton: 769 add_cpu_stage(): Cannot add stage after the "
            "pipeline is launched.");
  EXPECT_EQ(message_of([] { krel::parallel_stage(0, [](context&) {}); }),
            "include/krel/pipelinedata: 79 parallel_stage(): degree of concurrency should be larger than 0.");
}

TEST(Pipeline, StopFromTheFirstStageEndsTheRunAfterThatIteration) {
  for (bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "with sliding window" : "without sliding window");
    const std::size_t stop_at = 5, bound = 64;
    iteration_counts first(bound), middle(bound), last(bound);
    std::atomic<int> unlimited{0};
    krel::pattern::pipeline<> p;
    p.add_stage(krel::serial_stage([&](context& c) {
      first.add(c.get_iteration());
      // Read before the stop below, so that iteration 5 is counted too: five calls in all see a
      // run without a limit.
      if (!c.has_iter_limit()) unlimited.fetch_add(1);
      if (c.get_iteration() == stop_at) c.stop_pipeline();
      if (c.get_iteration() == stop_at) c.stop_pipeline();  // a second stop does nothing
    }));
    p.add_stage(krel::parallel_stage(4, [&](context& c) { middle.add(c.get_iteration()); }));
    p.add_stage(krel::serial_stage([&](context& c) {
      last.add(c.get_iteration());
      // Stage ids count from 0, so the third stage is number 2.
      EXPECT_EQ(c.get_stage_id(), 2u);
    }));
    if (!windowed) p.disable_sliding_window();
    // A count of 0 means no limit: the run goes on until a stage stops or cancels it.
    krel::launch(p, 0);
    first.expect_exactly(stop_at);
    middle.expect_exactly(stop_at);
    last.expect_exactly(stop_at);
    EXPECT_EQ(unlimited.load(), static_cast<int>(stop_at));
  }
}

TEST(Pipeline, StopIsRefusedFromALaterStageAndInARunWithACount) {
  std::mutex guard;
  std::vector<std::string> refusals;
  std::atomic<int> limited{0};
  // The refusal is caught inside the stage function, so it never leaves the stage and the run goes
  // on to its normal end.
  auto try_stop = [&](context& c) {
    try {
      c.stop_pipeline();
    } catch (const krel::internal::api_assert_exception& refused) {
      // Both stages can be refused at the same time on different threads, so the list needs the
      // lock.
      std::lock_guard<std::mutex> hold(guard);
      refusals.push_back(refused.what());
    }
  };
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](context& c) {
    if (c.has_iter_limit()) limited.fetch_add(1);
    // The same call has two outcomes: in the run of 10 it is refused because of the count, and in
    // the run without a count it is accepted and ends the run after iteration 2.
    if (c.get_iteration() == 2) try_stop(c);
    if (!c.has_iter_limit() && c.get_iteration() == 3) c.stop_pipeline();
  }));
  p.add_stage(krel::serial_stage([&](context& c) {
    if (c.get_iteration() == 1) try_stop(c);
  }));

  krel::launch(p, 10);
  EXPECT_EQ(limited.load(), 10);
  krel::launch(p, 0);
  EXPECT_EQ(limited.load(), 10);
  // The run of 10 gives two refusals, one from each stage. The run without a count gives one, from
  // the second stage. In the counted run both reasons apply to the second stage, and the message
  // about the first stage is the one reported.
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(),
                       "src/lib/pipelinedata: 33 stop_pipeline(): Cannot stop pipelines launched with iteration limit."),
            1);
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(),
                       "src/lib/pipelinedata: 31 stop_pipeline(): Only the first stage can stop the pipeline."),
            2);
}

TEST(Pipeline, ConcurrentStopsFromAParallelFirstStageSetTheLimitOnce) {
  const std::size_t bound = 4096;
  // Which caller sets the limit depends on thread timing, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    iteration_counts last(bound);
    std::atomic<std::size_t> last_count{0};
    krel::pattern::pipeline<> p;
    p.add_stage(krel::parallel_stage(8, [&](context& c) {
      // Iterations 10 to 13 can all be running under a degree of 8, so up to four calls compete to
      // set the limit.
      if (c.get_iteration() >= 10 && c.get_iteration() < 14) c.stop_pipeline();
    }));
    p.add_stage(krel::serial_stage([&](context& c) {
      last.add(c.get_iteration());
      last_count.fetch_add(1);
      // The first stage may already have asked for a stop when the last stage gets to iteration 1;
      // the run must still say that it was launched without a limit.
      if (c.get_iteration() == 1) EXPECT_FALSE(c.has_iter_limit());
    }));
    krel::launch(p, 0);
    // The limit is one caller's iteration, and the last stage ran exactly up to it.
    const std::size_t limit = last_count.load();
    EXPECT_GE(limit, 10u);
    EXPECT_LT(limit, 14u);
    // The total alone could hide a duplicate that makes up for a gap. If iteration 3 ran twice and
    // iteration 11 not at all, the total would still be 11, but slots 3 and 11 would both be
    // wrong.
    last.expect_exactly(limit);
  }
}

TEST(Pipeline, CancelFromAStageEndsARunWithOrWithoutCount) {
  for (std::size_t n : {std::size_t{0}, std::size_t{100000}}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::atomic<std::size_t> first_calls{0};
    krel::pattern::pipeline<> p;
    p.add_stage(krel::serial_stage([&](context& c) {
      first_calls.fetch_add(1);
      if (c.get_iteration() == 5) c.cancel_pipeline();
    }));
    p.add_stage(krel::parallel_stage(2, [](context&) {}));
    std::exception_ptr failure;
    try {
      krel::launch(p, n);
    } catch (...) {
      failure = std::current_exception();
    }
    // This has to abort the test on a null pointer, because is_cancellation rethrows what it is
    // given.
    ASSERT_TRUE(failure) << "a canceled run reported success";
    EXPECT_TRUE(is_cancellation(failure));
    // The claimed batch may finish; nothing claimed after the cancel runs.
    EXPECT_LE(first_calls.load(), 8u);
  }
}

// Costly stages are claimed one iteration at a time, bring out stage tasks before their batches and
// keep idle stage tasks waiting for work: a stop still ends the run after exactly the stopping
// iteration, and a cancel still ends it, waiting tasks included.
TEST(Pipeline, RunsOfCostlyStagesStopAndCancel) {
  // Spins for three microseconds instead of sleeping, so that the stage really occupies its thread
  // for that time.
  auto costly = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  const std::size_t at = 40, bound = 4096;
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    iteration_counts first(bound), middle(bound), last(bound);
    krel::pattern::pipeline<> p;
    p.add_stage(krel::serial_stage([&](context& c) {
      first.add(c.get_iteration());
      costly();
      if (c.get_iteration() != at) return;
      if (cancel) c.cancel_pipeline();
      else c.stop_pipeline();
    }));
    p.add_stage(krel::parallel_stage(4, [&](context& c) {
      middle.add(c.get_iteration());
      costly();
    }));
    p.add_stage(krel::serial_stage([&](context& c) {
      last.add(c.get_iteration());
      costly();
    }));
    std::atomic<bool> over{false};
    std::exception_ptr failure;
    // The launch blocks until the run ends, so it gets a thread of its own while the test watches
    // the flag. The exception must be caught on that thread: one that escaped a std::thread would
    // terminate the process.
    std::thread launcher([&] {
      try {
        krel::launch(p, 0);
      } catch (...) {
        failure = std::current_exception();
      }
      // Set after the try block, so that a run that threw releases the waiting test as well as one
      // that returned.
      over.store(true);
    });
    krel_test::wait_until([&] { return over.load(); }, "the end of the run");
    // The join also orders the write of `failure` before the reads below.
    launcher.join();
    if (cancel) {
      EXPECT_TRUE(failure && is_cancellation(failure)) << "a canceled run reported success";
    } else {
      // Exact counts are required only after a stop. A cancel promises no particular iteration for
      // the later stages, so that branch checks just the exception.
      EXPECT_FALSE(failure);
      first.expect_exactly(at);
      middle.expect_exactly(at);
      last.expect_exactly(at);
    }
  }
}

TEST(Pipeline, TaskWithCountFinishesOnlyAfterTheRun) {
  iteration_counts first(3), second(3);
  std::atomic<int> finished_stages{0};
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](context& c) { first.add(c.get_iteration()); }));
  p.add_stage(krel::serial_stage([&](context& c) {
    // Holds the last stage back, so that a task which finished as soon as its run had started
    // would be caught with fewer than three finished stages.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    second.add(c.get_iteration());
    finished_stages.fetch_add(1);
  }));
  krel::task_ptr<> t = krel::create_task(p, 3);
  // The count was given when the task was made, so nothing is left to bind.
  EXPECT_TRUE(t->is_bound());
  t->launch();
  t->wait_for();
  EXPECT_EQ(finished_stages.load(), 3);
  first.expect_exactly(3);
  second.expect_exactly(3);
}

TEST(Pipeline, TaskTakingTheCountRunsOnlyOnceBound) {
  std::atomic<int> acquisitions{0};
  // The callback refers to a local counter, so it is removed before the test ends.
  const krel::events::registration counting = krel::events::add_callback<krel::events::buffers_acquired>(
      [&](const krel::events::buffers_acquired&) { acquisitions.fetch_add(1); });
  iteration_counts calls(16);
  krel::pattern::pipeline<> p;
  p.add_stage(krel::parallel_stage(2, [&](context& c) { calls.add(c.get_iteration()); }));
  krel::task_ptr<> t = krel::create_task(p);
  EXPECT_FALSE(t->is_bound());
  // The refused launch leaves the task usable: it can still be bound and then launched.
  EXPECT_THROW(t->launch(), krel::internal::api_assert_exception);
  krel::bind_argument(t, 7);
  EXPECT_TRUE(t->is_bound());
  // An argument can be bound once. The refused 8 does not replace the 7, which the iteration
  // counts confirm.
  EXPECT_THROW(krel::bind_argument(t, 8), krel::internal::api_assert_exception);
  t->launch();
  t->wait_for();
  calls.expect_exactly(7);
  // One acquisition covers the refused launch, the bindings and the real run together.
  EXPECT_EQ(acquisitions.load(), 1);
  krel::events::remove_callback(counting);

  // A task made from a plain function takes no count, so binding one is refused, yet the task
  // still runs normally.
  krel::task_ptr<> plain = krel::create_task([] {});
  EXPECT_THROW(krel::bind_argument(plain, 1), krel::internal::api_assert_exception);
  plain->launch();
  plain->wait_for();
}

TEST(Pipeline, RefusedPipelinesAreRefusedWhenTheTaskIsMade) {
  krel::pattern::pipeline<> small_window;
  // The probe stages go straight to the skeleton, which lets the test declare a window size for a
  // stage. A window of 3 is below the minimum of 8 named in the message.
  small_window.get_skeleton()->add_cpu_stage(
      new krel_test::probe_stage(krel_test::probe_stage::options{}.window(3)));
  small_window.get_skeleton()->add_cpu_stage(new krel_test::probe_stage({}));
  const std::string too_small =
      "src/lib/internal/patterns/pipeline/pipelineskeleton: 45 preprocess(): The sliding window is too small for "
      "correct pipeline execution (should be >= 8).";
  EXPECT_EQ(message_of([&] { krel::create_task(small_window, 4); }), too_small);
  EXPECT_EQ(message_of([&] { krel::create_task(small_window); }), too_small);
  // A direct launch fails the same check with the same text as both ways of making a task.
  EXPECT_EQ(message_of([&] { krel::launch(small_window, 4); }), too_small);

  krel::pattern::pipeline<> windowed;
  // A window of 8 is large enough, so the only reason left for the refusal is that sliding windows
  // are switched off.
  windowed.get_skeleton()->add_cpu_stage(new krel_test::probe_stage(krel_test::probe_stage::options{}.window(8)));
  windowed.get_skeleton()->add_cpu_stage(new krel_test::probe_stage({}));
  windowed.disable_sliding_window();
  EXPECT_EQ(message_of([&] { krel::create_task(windowed, 4); }),
            "include/krel/internal/patterns/pipeline/pipeline: 675 launch(): Cannot launch without sliding window "
            "because some stages are using sliding windows.");
}

// Records the reference counts event 12 reports, per object.
class ref_count_log {
 public:
  ref_count_log() {
    // Registered in the constructor's body, when the mutex and the list already exist, because
    // events from other threads may arrive at once. The callback keeps `this`, so the destructor
    // removes it before the members go.
    m_registration = krel::events::add_callback<krel::events::object_ref_count_changed>(
        [this](const krel::events::object_ref_count_changed& r) {
          std::lock_guard<std::mutex> hold(m_guard);
          m_changes.emplace_back(r.object, r.new_count);
        });
  }
  ~ref_count_log() { krel::events::remove_callback(m_registration); }
  // Returns the counts in the order they were recorded. The address is only compared, never
  // followed, so it may belong to an object that is already gone.
  std::vector<std::uint32_t> counts_of(const void* object) {
    std::lock_guard<std::mutex> hold(m_guard);
    std::vector<std::uint32_t> counts;
    for (const auto& change : m_changes)
      if (change.first == object) counts.push_back(change.second);
    return counts;
  }
  // Finds an object the test has no handle to: the first one recorded at a different address, or
  // null if there is none.
  const void* first_other_than(const void* known) {
    std::lock_guard<std::mutex> hold(m_guard);
    for (const auto& change : m_changes)
      if (change.first != known) return change.first;
    return nullptr;
  }

 private:
  krel::events::registration m_registration{};
  std::mutex m_guard;
  std::vector<std::pair<const void*, std::uint32_t>> m_changes;
};

TEST(Pipeline, AnUnlaunchedPipelineTaskKeepsItsRunAndTheSkeletonAlive) {
  // The log must exist before the pipeline, or the first reference of the skeleton would go
  // unrecorded.
  ref_count_log log;
  std::atomic<int> calls{0};
  // Declared outside the block so that the task outlives the pipeline handle.
  krel::task_ptr<> t;
  const void* skeleton;
  {
    krel::pattern::pipeline<> p;
    skeleton = p.get_skeleton();
    p.add_stage(krel::serial_stage([&](context&) { calls.fetch_add(1); }));
    t = krel::create_task(p, 3);
  }
  // The handle took the first reference and the run the second; the handle's is gone.
  EXPECT_EQ(log.counts_of(skeleton), (std::vector<std::uint32_t>{1, 2, 1}));
  // The skeleton is the known object, so the other address in the log is taken as the run.
  const void* run = log.first_other_than(skeleton);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(log.counts_of(run), (std::vector<std::uint32_t>{1, 2, 1}));
  t.reset();  // never launched: releasing the task releases the run, which releases the skeleton
  EXPECT_EQ(log.counts_of(run), (std::vector<std::uint32_t>{1, 2, 1, 0}));
  EXPECT_EQ(log.counts_of(skeleton), (std::vector<std::uint32_t>{1, 2, 1, 0}));
  EXPECT_EQ(calls.load(), 0);
}

TEST(Pipeline, ConcurrentLaunchesAndTasksOfOnePipelineAccountForEveryIteration) {
  const std::size_t rounds = krel_test::stress_size(100);
  std::atomic<std::uint64_t> calls{0};
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](context&) { calls.fetch_add(1); }));
  p.add_stage(krel::parallel_stage(4, [&](context&) { calls.fetch_add(1); }));
  p.add_stage(krel::serial_stage([&](context&) { calls.fetch_add(1); }));
  std::vector<std::thread> launchers;
  for (int t = 0; t < 3; ++t)
    launchers.emplace_back([&] {
      // Run lengths cycle from 1 to 23 iterations: r = 22 gives 23, and r = 23 gives 1 again.
      for (std::size_t r = 0; r < rounds; ++r) krel::launch(p, 1 + r % 23);
    });
  launchers.emplace_back([&] {
    for (std::size_t r = 0; r < rounds; ++r) {
      // Each round has two tasks of the same pipeline in flight together, one with its count from
      // the start and one bound afterwards.
      krel::task_ptr<> a = krel::create_task(p, 1 + r % 23);
      krel::task_ptr<> b = krel::create_task(p);
      krel::bind_argument(b, 1 + r % 23);
      a->launch();
      b->launch();
      a->wait_for();
      b->wait_for();
    }
  });
  for (std::thread& launcher : launchers) launcher.join();
  std::uint64_t per_launcher = 0;
  for (std::size_t r = 0; r < rounds; ++r) per_launcher += 3 * (1 + r % 23);
  // Three threads launch directly and the fourth makes two tasks a round, which equals five
  // launchers. For r = 4 a run has 5 iterations in 3 stages, so 15 calls, and the five runs of
  // that round make 75.
  EXPECT_EQ(calls.load(), 5 * per_launcher);
}

// Each run takes the sliding-window setting it finds when it is launched; both settings run every
// iteration of this pipeline (it declares no window).
TEST(Pipeline, SlidingWindowSwitchedWhileOtherThreadsLaunch) {
  const std::size_t rounds = krel_test::stress_size(200);
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> launching{true};
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](context&) { calls.fetch_add(1); }));
  p.add_stage(krel::parallel_stage(2, [&](context&) { calls.fetch_add(1); }));
  std::thread switcher([&] {
    // Starts by switching the window off and then alternates until the launchers are done.
    for (bool on = false; launching.load(); on = !on) {
      if (on) p.enable_sliding_window();
      else p.disable_sliding_window();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> launchers;
  for (int t = 0; t < 2; ++t)
    launchers.emplace_back([&] {
      for (std::size_t r = 0; r < rounds; ++r) krel::launch(p, 1 + r % 13);
    });
  for (std::thread& launcher : launchers) launcher.join();
  // Cleared only after the launchers have been joined, so that the switching goes on through all
  // their launches. The switcher would never end without it.
  launching.store(false);
  switcher.join();
  std::uint64_t per_launcher = 0;
  for (std::size_t r = 0; r < rounds; ++r) per_launcher += 2 * (1 + r % 13);
  // Two launchers, each making two stage calls per iteration: r = 12 gives 13 iterations and 26
  // calls for each launcher.
  EXPECT_EQ(calls.load(), 2 * per_launcher);
}

TEST(Pipeline, LaunchedFromInsideATask) {
  std::atomic<std::uint64_t> calls{0};
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](context&) { calls.fetch_add(1); }));
  p.add_stage(krel::parallel_stage(3, [&](context&) { calls.fetch_add(1); }));
  krel::group_ptr all = krel::create_group();
  // Each of the eight tasks blocks in its own launch of the shared pipeline, so runs are waited
  // for on threads that are themselves executing tasks.
  for (int i = 0; i < 8; ++i) krel::launch(all, [&] { krel::launch(p, 50); });
  // The tasks use the pipeline and the counter by reference, so they must all have ended before
  // the total is read and those locals go.
  all->wait_for();
  EXPECT_EQ(calls.load(), 8u * 2u * 50u);
}

}  // namespace

// Pipeline runs: every iteration of every stage exactly once, serial stages in order, the bounds of
// the predecessor, the successor's window, the in-flight window and the limits.

#include "pipeline_stages.hh"
#include "stress.hh"

#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/internal/task/group.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using krel::internal::pipeline_launch_type;
using krel::internal::with_sliding_window;
using krel::internal::without_sliding_window;
using krel_test::probe_skeleton;
using krel_test::probe_stage;
using krel_test::skeleton_ref;
using krel_test::stage_call;
using options = probe_stage::options;
using run_ref = krel::internal::krel_shared_ptr<krel::internal::pipeline_instance<>>;

// Launches a run of the skeleton and waits until it is over; the run stays readable afterwards.
run_ref run_to_end(const skeleton_ref& skeleton, std::size_t n, pipeline_launch_type type = with_sliding_window,
                   bool split_serial_work = false) {
  skeleton->launched.store(1, std::memory_order_release);
  run_ref run(new krel::internal::pipeline_instance<>(skeleton.get()));
  // Has to be set between construction and launch, since stage tasks may run as soon as launch is
  // called.
  run->split_serial_work = split_serial_work;
  run->launch(n, type);
  // Rethrows what a stage threw, so a failed run leaves the helper here without returning.
  run->group->wait();
  return run;
}

// What one stage saw: each iteration's calls, and the contiguous prefix of completed iterations.
class stage_record {
 public:
  // Iterations count from 1, so element 0 stays unused. Atomics cannot be moved, so the vectors
  // get their full size here and are never resized.
  explicit stage_record(std::size_t n) : m_n(n), m_calls(n + 2), m_completed(n + 2) {}

  // The index is checked first, so that a stray iteration is counted instead of written outside
  // the vector. fetch_add returns the old value, hence + 1 to include this call. The
  // compare-exchange reloads `seen` when it fails, and the loop ends once the stored maximum is
  // high enough, so no peak is lost to a race.
  void started(std::size_t i) {
    if (i == 0 || i > m_n) m_out_of_range.fetch_add(1);
    else m_calls[i].fetch_add(1);
    const std::uint64_t running = m_in_flight.fetch_add(1) + 1;
    std::uint64_t seen = m_max_in_flight.load();
    while (running > seen && !m_max_in_flight.compare_exchange_weak(seen, running)) {
    }
  }
  void completed(std::size_t i) {
    m_in_flight.fetch_sub(1);
    // The release store pairs with the acquire load in prefix(): whoever sees the flag also sees
    // what the iteration wrote before it.
    if (i >= 1 && i <= m_n) m_completed[i].store(1, std::memory_order_release);
  }
  // The iterations 1 to the result have all completed. Any thread; the prefix only grows.
  std::size_t prefix() {
    // Walks on from the longest prefix known so far rather than from 1. With n = 10, a hint of 3
    // and iterations 4, 5 and 7 completed, the result is 5, as 6 is missing.
    std::size_t p = m_prefix_hint.load();
    while (p < m_n && m_completed[p + 1].load(std::memory_order_acquire)) ++p;
    std::size_t hint = m_prefix_hint.load();
    // Raises the hint and never lowers it: a thread that found a shorter prefix leaves the loop
    // without writing.
    while (p > hint && !m_prefix_hint.compare_exchange_weak(hint, p)) {
    }
    return p;
  }
  bool is_completed(std::size_t i) { return m_completed[i].load(std::memory_order_acquire) != 0; }

  // Iterations 1 to `expected` ran exactly once each, and no other.
  void expect_ran_exactly(std::size_t expected) {
    EXPECT_EQ(m_out_of_range.load(), 0u);
    std::size_t wrong = 0;
    // Mismatches are added up so that a broken run gives one failure, not one per iteration.
    // Iterations past `expected` must have no call at all.
    for (std::size_t i = 1; i <= m_n; ++i) wrong += m_calls[i].load() != (i <= expected ? 1u : 0u);
    EXPECT_EQ(wrong, 0u);
  }
  std::uint64_t max_in_flight() const { return m_max_in_flight.load(); }

 private:
  const std::size_t m_n;
  std::vector<std::atomic<std::uint32_t>> m_calls;
  std::vector<std::atomic<std::uint8_t>> m_completed;
  std::atomic<std::size_t> m_prefix_hint{0};
  std::atomic<std::uint64_t> m_in_flight{0};
  std::atomic<std::uint64_t> m_max_in_flight{0};
  std::atomic<std::uint64_t> m_out_of_range{0};
};

// The volatile counter keeps the compiler from dropping the empty loop; `i = i + 1` avoids ++ on a
// volatile, which is deprecated since C++20.
void spin(unsigned rounds) {
  for (volatile unsigned i = 0; i < rounds; i = i + 1) {
  }
}

TEST(PipelineRun, SerialStageRunsIterationsOneToNInOrder) {
  std::vector<std::size_t> seen;
  std::mutex guard;
  skeleton_ref skeleton = probe_skeleton({});
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call& call) {
    std::lock_guard<std::mutex> hold(guard);
    seen.push_back(call.iteration);
    EXPECT_EQ(call.input_count, 0u);
    EXPECT_EQ(call.limit, 10u);
  }));
  run_ref run = run_to_end(skeleton, 10);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(run->stages[0]->done.load(), 10u);
  EXPECT_TRUE(run->iter_limited);
  EXPECT_EQ(run->active_tasks.load(), 0u);
  EXPECT_EQ(run->group->task_count(), 0u);
}

// Serial → parallel of 4 → serial, every bound checked at the start of every iteration.
void run_three_stages(pipeline_launch_type type, bool split_serial_work) {
  const std::size_t n = krel_test::stress_size(10000);
  stage_record first(n), middle(n), last(n);
  std::atomic<std::uint64_t> violations{0};
  std::atomic<std::size_t> last_seen{0};
  // Called from the stage bodies on every iteration, so it counts failures and leaves one
  // expectation for the end.
  auto check = [&](bool holds) {
    if (!holds) violations.fetch_add(1);
  };
  const bool windowed = type == with_sliding_window;

  skeleton_ref skeleton = probe_skeleton({});
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call& call) {
    first.started(call.iteration);
    // The successor lags by at most its window: max(done + 8, 8).
    if (windowed && call.iteration > 8) check(middle.prefix() >= call.iteration - 8);
    first.completed(call.iteration);
  }));
  skeleton->add_cpu_stage(new probe_stage(options{}.parallel_of(4), [&](const stage_call& call) {
    middle.started(call.iteration);
    check(call.first_input == call.iteration && call.input_count == 1);
    check(first.prefix() >= call.iteration);
    // The middle stage has 4 slots: iteration 10 may start only once the last stage has completed
    // 6.
    if (windowed && call.iteration > 4) check(last.prefix() >= call.iteration - 4);
    // Some work here gives the four slots a chance to overlap and the last stage a reason to wait.
    spin(200);
    middle.completed(call.iteration);
  }));
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call& call) {
    last.started(call.iteration);
    check(middle.prefix() >= call.iteration);
    // exchange returns the iteration before. last_seen starts at 0, so iteration 1 passes and a
    // gap, a repeat or a wrong order fails.
    check(last_seen.exchange(call.iteration) + 1 == call.iteration);
    last.completed(call.iteration);
  }));

  run_ref run = run_to_end(skeleton, n, type, split_serial_work);
  first.expect_ran_exactly(n);
  middle.expect_ran_exactly(n);
  last.expect_ran_exactly(n);
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_EQ(first.max_in_flight(), 1u);
  EXPECT_LE(middle.max_in_flight(), 4u);
  EXPECT_EQ(last.max_in_flight(), 1u);
  for (const auto* stage : run->stages) EXPECT_EQ(stage->done.load(), n);
}

TEST(PipelineRun, ThreeStagesWithSlidingWindowKeepEveryBound) { run_three_stages(with_sliding_window, false); }
// Without the window the lag checks are switched off; order, inputs and degree still have to hold.
TEST(PipelineRun, ThreeStagesWithoutSlidingWindowKeepTheirOrder) { run_three_stages(without_sliding_window, false); }
TEST(PipelineRun, ThreeStagesWithSplitSerialWork) { run_three_stages(with_sliding_window, true); }

TEST(PipelineRun, HalvedClaimsTakeHalfTheAvailableIterations) {
  std::vector<std::size_t> fetched_at_start;
  skeleton_ref skeleton = probe_skeleton({});
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call& call) {
    // Read inside iteration 1, which belongs to the first claim; read later, `fetched` could
    // include further claims.
    if (call.iteration == 1) fetched_at_start.push_back(call.stage->fetched);
  }));
  run_to_end(skeleton, 16, with_sliding_window, true);
  // Eight are available, so the first claim takes four.
  EXPECT_EQ(fetched_at_start, (std::vector<std::size_t>{4}));
}

TEST(PipelineRun, RateTwoToOneHalvesTheLimitAndFeedsPairs) {
  std::vector<std::pair<std::size_t, std::size_t>> inputs;
  std::mutex guard;
  stage_record consumer(100);
  skeleton_ref skeleton = probe_skeleton({options{}});
  // Two inputs make one iteration, so 100 items give a limit of 50. The consumer is serial, so
  // `inputs` fills in iteration order and can be checked by index below.
  skeleton->add_cpu_stage(new probe_stage(options{}.rate(2, 1), [&](const stage_call& call) {
    consumer.started(call.iteration);
    std::lock_guard<std::mutex> hold(guard);
    inputs.emplace_back(call.first_input, call.input_count);
    consumer.completed(call.iteration);
  }));
  run_ref run = run_to_end(skeleton, 100);
  EXPECT_EQ(run->stages[0]->limit.load(), 100u);
  EXPECT_EQ(run->stages[1]->limit.load(), 50u);
  consumer.expect_ran_exactly(50);
  ASSERT_EQ(inputs.size(), 50u);
  // Iteration 3, for example, takes two inputs from 5 on: 5 and 6.
  for (std::size_t i = 1; i <= 50; ++i) EXPECT_EQ(inputs[i - 1], std::make_pair(2 * i - 1, std::size_t{2}));
}

TEST(PipelineRun, AStageWhoseLimitComesOutZeroRunsNothingAndTheRunEnds) {
  std::atomic<int> consumer_calls{0};
  skeleton_ref skeleton = probe_skeleton({options{}});
  skeleton->add_cpu_stage(
      new probe_stage(options{}.rate(2, 1), [&](const stage_call&) { consumer_calls.fetch_add(1); }));
  // One item is not enough for a pair: 1 / 2 rounds down to 0. The run must end although its last
  // stage never runs, or this call would not return.
  run_ref run = run_to_end(skeleton, 1);
  EXPECT_EQ(run->stages[0]->done.load(), 1u);
  EXPECT_EQ(run->stages[1]->limit.load(), 0u);
  EXPECT_EQ(consumer_calls.load(), 0);
}

TEST(PipelineRun, LookAheadWaitsForFurtherPredecessorIterationsUntilItsLimit) {
  const std::size_t n = 40;
  stage_record producer(n);
  std::atomic<std::uint64_t> violations{0};
  skeleton_ref skeleton = probe_skeleton({});
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call& call) {
    producer.started(call.iteration);
    producer.completed(call.iteration);
  }));
  skeleton->add_cpu_stage(new probe_stage(options{}.look_ahead(2), [&](const stage_call& call) {
    // Iteration i reads i to i + 2, cut off at the end: with n = 40, iteration 10 reads 10 to 12,
    // iteration 39 reads 39 and 40, and iteration 40 reads just itself.
    const std::size_t reads_up_to = std::min(call.iteration + 2, n);
    if (producer.prefix() < reads_up_to) violations.fetch_add(1);
    if (call.first_input != call.iteration || call.input_count != reads_up_to - call.iteration + 1)
      violations.fetch_add(1);
  }));
  run_to_end(skeleton, n);
  producer.expect_ran_exactly(n);
  EXPECT_EQ(violations.load(), 0u);
}

TEST(PipelineRun, WithoutSlidingWindowBuffersGetBlocksAndReleaseWhatIsNoLongerRead) {
  skeleton_ref skeleton = probe_skeleton({options{}.buffer_of(4), options{}});
  run_ref run = run_to_end(skeleton, 24, without_sliding_window);
  auto* buffer = static_cast<krel_test::recording_buffer*>(run->stage_buffers[0]);
  ASSERT_NE(buffer, nullptr);
  // The capacity decides where blocks begin: its multiples 9 and 18 lie within the 24 iterations,
  // 27 does not, so two are recorded.
  EXPECT_EQ(run->stages[0]->capacity, 9u);
  EXPECT_EQ(buffer->blocks(), (std::vector<std::size_t>{1, 2}));  // iterations 9 and 18
  // The consumer frees at its iterations 16 and 24, keeping every item from its iteration - 2 on.
  EXPECT_EQ(buffer->releases(), 5u);
  // At iteration 24 the consumer still keeps items from 22 on, so what has been released must stay
  // below that.
  EXPECT_EQ(run->stages[0]->released, 20u);
  EXPECT_EQ(run->stage_buffers[1], nullptr);
}

std::string refusal_of(const skeleton_ref& skeleton, std::size_t n, pipeline_launch_type type) {
  std::atomic<int> sent{0};
  const krel::events::registration counting = krel::events::add_callback<krel::events::task_sent_to_runtime>(
      [&](const krel::events::task_sent_to_runtime&) { sent.fetch_add(1); });
  std::string message;
  try {
    run_to_end(skeleton, n, type);
  } catch (const krel::internal::api_assert_exception& refused) {
    message = refused.what();
  }
  // The callback refers to the local `sent`, so it must be gone before this function returns.
  krel::events::remove_callback(counting);
  EXPECT_EQ(sent.load(), 0) << "a refused launch sent a task";
  return message;
}

// Both launches must be refused before a task is sent: a stage with a window launched without
// windows, and an int output whose successor takes another type. The texts are compared whole, so
// the function names and positions in them count too.
TEST(PipelineRun, LaunchRefusalsSendNoTask) {
  EXPECT_EQ(refusal_of(probe_skeleton({options{}.window(8), options{}}), 5, without_sliding_window),
            "include/krel/internal/patterns/pipeline/pipeline: 675 launch(): Cannot launch without sliding window "
            "because some stages are using sliding windows.");
  EXPECT_EQ(refusal_of(probe_skeleton({options{}, options{}.output(typeid(int)), options{}}), 5, with_sliding_window),
            "src/lib/internal/patterns/pipeline/pipeline: 34 check_stage_io_type(): Stage 1's output type should "
            "match stage 2's input type.");
}

TEST(PipelineRun, SlidingWindowSizeCheckNamesTheStage) {
  skeleton_ref skeleton = probe_skeleton({options{}, options{}});
  krel::internal::pipeline_instance<> run(skeleton.get());
  // The default sizes pass first, so the refusal below can only come from the two fields changed
  // next. They change after the run is constructed, so the check has to read the skeleton's stages
  // as they are now.
  EXPECT_NO_THROW(run.check_stage_sliding_window_size());
  skeleton->stages[0]->required_window = 8;
  skeleton->stages[0]->window_size = 3;
  try {
    run.check_stage_sliding_window_size();
    FAIL() << "the window was accepted";
  } catch (const krel::internal::api_assert_exception& refused) {
    EXPECT_STREQ(refused.what(),
                 "src/lib/internal/patterns/pipeline/pipeline: 44 check_stage_sliding_window_size(): Stage 0's "
                 "sliding window size is too small (expect >= 8).");
  }
}

TEST(PipelineRun, TheRunsGroupIsANamedLeafHeldByTheRun) {
  skeleton_ref skeleton = probe_skeleton({options{}});
  krel::internal::pipeline_instance<> run(skeleton.get());
  // Compared letter for letter, so a change to the group's name has to be made here too.
  EXPECT_EQ(run.group->get_name(), "pipieline instance.");
  EXPECT_TRUE(run.group->is_leaf());
  // The run object holds the one reference; nothing was launched, so no task can hold another.
  EXPECT_EQ(run.group->get_ref_count(), 1u);
}

TEST(PipelineRun, AStageThatThrowsEndsTheRunWithItsException) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel stage throws" : "serial stage throws");
    std::atomic<int> later{0};
    skeleton_ref skeleton = probe_skeleton({options{}});
    // The same failure is tried in a serial and in a parallel stage; in the parallel one,
    // iterations after 3 may already be running when it happens.
    skeleton->add_cpu_stage(new probe_stage(parallel ? options{}.parallel_of(4) : options{}, [](const stage_call& call) {
      if (call.iteration == 3) throw std::runtime_error("stage failed at 3");
    }));
    skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call&) { later.fetch_add(1); }));
    try {
      run_to_end(skeleton, 100);
      ADD_FAILURE() << "the run reported success";
    } catch (const std::runtime_error& failed) {
      EXPECT_STREQ(failed.what(), "stage failed at 3");
    }
    // The later stage is serial: it runs iteration i only after stage 1 completed 1 to i, and
    // stage 1 never completes iteration 3.
    EXPECT_LE(later.load(), 2);
  }
}

// Stage shapes and iteration costs that drive every way of claiming (batches cut to a costly
// stage's pace, halved or not, a stage whose cost changes during the run), of bringing out stage
// tasks (before a costly batch, after an unmeasured one) and of waiting for work: every iteration of
// every stage runs exactly once, after its predecessor's, serial stages in order, a parallel stage
// at most its degree at once, no stage beyond its successor's window, and the run ends.
struct pace_case {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::vector<options> stages;
  unsigned costly_every;  // every costly_every-th iteration of each stage takes about 3 us; 0: none
  pipeline_launch_type type;
  bool split_serial_work;
};

void PrintTo(const pace_case& c, std::ostream* out) { *out << c.name; }

class EveryIterationOnce : public ::testing::TestWithParam<pace_case> {};

void spin_for(std::chrono::nanoseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST_P(EveryIterationOnce, WhateverTheStagesCost) {
  const pace_case& c = GetParam();
  // A single iteration, one more than the 8 that a serial stage's window holds, and a long run.
  for (const std::size_t n : {std::size_t{1}, std::size_t{9}, krel_test::stress_size(2000)}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::size_t k = c.stages.size();
    std::vector<std::unique_ptr<stage_record>> records;
    std::vector<std::atomic<std::size_t>> last_seen(k);
    for (std::size_t s = 0; s < k; ++s) records.push_back(std::make_unique<stage_record>(n));
    std::atomic<std::uint64_t> violations{0};
    auto check = [&](bool holds) {
      if (!holds) violations.fetch_add(1);
    };

    skeleton_ref skeleton = probe_skeleton({});
    for (std::size_t s = 0; s < k; ++s) {
      const bool serial = c.stages[s].degree_value == 1;
      // The window a stage runs in: its degree, or 8 for a serial stage.
      const std::size_t slots = serial ? 8 : c.stages[s].degree_value;
      // `s`, `serial` and `slots` are copied because they are gone when the run starts; the rest
      // outlives the run and is taken by reference.
      skeleton->add_cpu_stage(new probe_stage(c.stages[s], [&, s, serial, slots](const stage_call& call) {
        const std::size_t i = call.iteration;
        records[s]->started(i);
        if (s > 0) check(records[s - 1]->prefix() >= i);
        // For a parallel stage of 4, iteration 10 needs 6 completed by its successor. The last
        // stage has no successor, and without the window there is no such bound.
        if (c.type == with_sliding_window && s + 1 < k && i > slots) check(records[s + 1]->prefix() >= i - slots);
        if (serial) check(last_seen[s].exchange(i) + 1 == i);
        // Spent before completed(), so that a costly iteration counts as in flight all the while.
        if (c.costly_every != 0 && i % c.costly_every == 0) spin_for(std::chrono::microseconds(3));
        records[s]->completed(i);
      }));
    }

    skeleton->launched.store(1, std::memory_order_release);
    run_ref run(new krel::internal::pipeline_instance<>(skeleton.get()));
    run->split_serial_work = c.split_serial_work;
    run->launch(n, c.type);
    krel_test::wait_until([&] { return run->group->task_count() == 0; }, "the end of the run");
    run->group->wait();

    for (std::size_t s = 0; s < k; ++s) {
      SCOPED_TRACE("stage " + std::to_string(s));
      records[s]->expect_ran_exactly(n);
      EXPECT_LE(records[s]->max_in_flight(), c.stages[s].degree_value);
      EXPECT_EQ(run->stages[s]->done.load(), n);
    }
    EXPECT_EQ(violations.load(), 0u);
    EXPECT_EQ(run->active_tasks.load(), 0u);
    EXPECT_EQ(run->searching_tasks.load(), 0u);
  }
}

// The number after the stages sets the cost: 0 leaves them cheap, 1 makes each iteration costly,
// and 5 makes iterations 5, 10, 15 and so on costly, so that a stage's cost changes during the
// run. The lambda at the end supplies the test's name from the row.
INSTANTIATE_TEST_SUITE_P(
    Table, EveryIterationOnce,
    ::testing::Values(
        pace_case{"CheapStages", {options{}, options{}.parallel_of(4), options{}}, 0, with_sliding_window, false},
        pace_case{"CostlyStages", {options{}, options{}.parallel_of(4), options{}}, 1, with_sliding_window, false},
        pace_case{"CostChangingStages", {options{}, options{}.parallel_of(3), options{}}, 5, with_sliding_window,
                  false},
        pace_case{"CostlyWithoutWindow", {options{}, options{}.parallel_of(4), options{}}, 1, without_sliding_window,
                  false},
        pace_case{"CostlySplitSerialWork", {options{}, options{}}, 1, with_sliding_window, true},
        pace_case{"CostlyParallelFirst", {options{}.parallel_of(8), options{}, options{}.parallel_of(2)}, 2,
                  with_sliding_window, false},
        pace_case{"CostlyWideParallel", {options{}, options{}.parallel_of(16)}, 1, with_sliding_window, false}),
    [](const ::testing::TestParamInfo<pace_case>& info) { return std::string(info.param.name); });

TEST(PipelineRun, ManyShortRunsAtOnceAccountForEveryIteration) {
  const std::size_t runs = krel_test::stress_size(200);
  std::atomic<std::uint64_t> calls{0};
  // One skeleton serves all four launchers, while each launch makes a run of its own, so progress
  // must be kept per run.
  skeleton_ref skeleton = probe_skeleton({});
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call&) { calls.fetch_add(1); }));
  skeleton->add_cpu_stage(new probe_stage(options{}.parallel_of(3), [&](const stage_call&) { calls.fetch_add(1); }));
  skeleton->add_cpu_stage(new probe_stage(options{}, [&](const stage_call&) { calls.fetch_add(1); }));
  std::vector<std::thread> launchers;
  for (int t = 0; t < 4; ++t)
    launchers.emplace_back([&] {
      // Lengths go round from 1 to 17, so runs shorter and longer than a window of 8 mix.
      for (std::size_t r = 0; r < runs; ++r) run_to_end(skeleton, 1 + r % 17);
    });
  for (std::thread& launcher : launchers) launcher.join();
  std::uint64_t expected = 0;
  // One launcher's calls: three stages per iteration, so r = 18 with 2 iterations adds 6. Four
  // launchers do the same, hence 4 * expected.
  for (std::size_t r = 0; r < runs; ++r) expected += 3 * (1 + r % 17);
  EXPECT_EQ(calls.load(), 4 * expected);
}

}  // namespace

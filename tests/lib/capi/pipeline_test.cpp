// Pipelines through the C interface.

#include "expectations.hh"
#include "stress.hh"

#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/krel.h>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace {

using krel_test::wait_until;

// What the stage functions of a run record: each stage's iteration ids in the order the calls began,
// the calls running at once, and what the contexts gave.
struct run_record {
  // Protects ids only; the other fields are atomic.
  std::mutex guard;
  // Makes two empty lists, one for each stage, so stage functions exist for 0 and 1 only.
  std::vector<std::vector<std::uint32_t>> ids{2};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> wrong_data{0};
  // The largest value stands for no iteration, as the runs here never reach such an id. The same
  // holds for throw_at.
  std::atomic<std::uint32_t> cancel_at{~0u};
  std::atomic<std::uint32_t> throw_at{~0u};
  // Compared with calls_after_cancel: the two are equal if every call that began after the
  // cancellation also saw its context canceled.
  std::atomic<int> canceled_after_cancel{0};
  std::atomic<int> calls_after_cancel{0};
  std::atomic<bool> canceled{false};

  // The stage number is a template argument because the C callback takes nothing but the context;
  // each instance is a plain function that knows its list.
  template <std::size_t Stage>
  static void stage(krel_pipeline_context_handle context) {
    run_record* r = static_cast<run_record*>(krel_pattern_pipeline_context_get_data(context));
    // fetch_add returns the value before the addition, so the call itself is added to get the
    // number now running.
    const int now = r->running.fetch_add(1) + 1;
    int most = r->most_running.load();
    // Raises the maximum without a lock. A failed exchange reloads most, so if now is 3 and
    // another thread has just stored 4, the loop ends and keeps the 4.
    while (now > most && !r->most_running.compare_exchange_weak(most, now)) {
    }
    const std::uint32_t id = krel_pattern_pipeline_context_get_iter_id(context);
    {
      std::lock_guard<std::mutex> hold(r->guard);
      r->ids[Stage].push_back(id);
    }
    // Tested before this call may cancel the run itself, so the canceling call does not count as
    // one that came after.
    if (r->canceled.load()) {
      r->calls_after_cancel.fetch_add(1);
      r->canceled_after_cancel.fetch_add(krel_pattern_pipeline_context_canceled(context) ? 1 : 0);
    }
    if (Stage == 0 && id == r->cancel_at.load()) {
      // The context is canceled before the flag is set. In the other order a call could see the
      // flag while its context was not canceled yet.
      krel_pattern_pipeline_context_cancel(context);
      r->canceled = true;
    }
    // Parallel stages overlap their calls where workers allow it.
    if (Stage == 1) std::this_thread::yield();
    // Lowered before the throw below, so that a throwing call also leaves the number of running
    // calls right.
    r->running.fetch_sub(1);
    if (Stage == 0 && id == r->throw_at.load()) throw std::runtime_error("stage failed");
  }
};

// A pipeline made of the stages given, each descriptor released right after it was added.
krel_pipeline_handle pipeline_of(std::initializer_list<krel_stage_handle> stages) {
  // Takes over the stage handles: callers pass freshly created ones and must not release them
  // again.
  krel_pipeline_handle p = krel_pattern_create_pipeline();
  for (krel_stage_handle s : stages) {
    krel_pattern_pipeline_add_stage(p, s);
    // The pipeline is run only after this release, so a stage has to work without its descriptor.
    krel_pattern_pipeline_stage_release(s);
  }
  return p;
}

krel::internal::pipeline_skeleton_base* skeleton_of(krel_pipeline_handle p) {
  // The handle begins with its krel::pattern::pipeline<>.
  return reinterpret_cast<krel::pattern::pipeline<>*>(p)->get_skeleton();
}

// The ids of a complete run: for n = 3 these are 0, 1, 2.
std::vector<std::uint32_t> ids_up_to(std::uint32_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

TEST(CPipelines, APipelineWithoutStagesRunsToNothingAndStaysOpen) {
  krel_pipeline_handle p = krel_pattern_create_pipeline();
  run_record r;
  EXPECT_EQ(krel_pattern_pipeline_run(p, &r, 5), 0);
  // A run without stages must not mark the pipeline as launched, since that would refuse the stage
  // added next.
  EXPECT_EQ(skeleton_of(p)->launched.load(), 0);
  krel_stage_handle stage = krel_pattern_pipeline_create_serial_stage(run_record::stage<0>);
  krel_pattern_pipeline_add_stage(p, stage);
  krel_pattern_pipeline_stage_release(stage);
  EXPECT_EQ(skeleton_of(p)->num_stages, 1u);
  krel_pattern_pipeline_release(p);
  // Null handles of both kinds may be released.
  krel_pattern_pipeline_release(nullptr);
  krel_pattern_pipeline_stage_release(nullptr);
}

TEST(CPipelines, SerialStagesSeeEveryIterationOnceInOrderWithTheRunsData) {
  run_record r;
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                        krel_pattern_pipeline_create_serial_stage(run_record::stage<1>)});
  EXPECT_EQ(krel_pattern_pipeline_run(p, &r, 10), 0);
  // A count of 10 gives ids 0 to 9, and a serial stage must begin them in that order.
  EXPECT_EQ(r.ids[0], ids_up_to(10));
  EXPECT_EQ(r.ids[1], ids_up_to(10));
  krel_pattern_pipeline_release(p);
}

// A parallel stage runs its iterations concurrently where there are workers, each exactly once,
// also with the serial stage's work handed out in halves.
TEST(CPipelines, AParallelStageRunsEveryIterationOnce) {
  const std::uint32_t n = static_cast<std::uint32_t>(krel_test::stress_size(2000));
  // Runs the same check with the split setting off and on, each time with a new pipeline and a new
  // record.
  for (unsigned split : {0u, 1u}) {
    run_record r;
    krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                          krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, 4)});
    krel_pattern_pipeline_set_split_serial_stage_work(p, split);
    krel_pattern_pipeline_enable_sliding_window(p);
    EXPECT_EQ(krel_pattern_pipeline_run(p, &r, n), 0);
    EXPECT_EQ(r.ids[0], ids_up_to(n)) << "split " << split;
    // Parallel calls may begin in any order, so the ids are sorted first. Comparing them with 0 to
    // n - 1 then finds missing ids as well as repeated ones.
    std::vector<std::uint32_t> parallel_ids = r.ids[1];
    std::sort(parallel_ids.begin(), parallel_ids.end());
    EXPECT_EQ(parallel_ids, ids_up_to(n)) << "split " << split;
    // One serial call plus four parallel ones gives the bound of 5. No lower bound is checked,
    // because the overlap depends on the workers that are free.
    EXPECT_LE(r.most_running.load(), 5) << "the serial stage and four parallel iterations at most";
    krel_pattern_pipeline_release(p);
  }
}

TEST(CPipelines, AddedStagesCarryTheirCreationValues) {
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                        krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, 4)});
  const krel::internal::pipeline_skeleton_base& skeleton = *skeleton_of(p);
  ASSERT_EQ(skeleton.num_stages, 2u);
  // One row for each stage in the order added: a serial stage has degree 1, and the parallel stage
  // keeps the 4 it was created with.
  struct expected {
    std::uint32_t kind;
    std::uint64_t degree;
  } const values[] = {{0, 1}, {2, 4}};
  for (std::size_t i = 0; i < 2; ++i) {
    krel::internal::pipeline_stage_skeleton_base& stage = *skeleton.stages[i];
    EXPECT_EQ(stage.kind, values[i].kind) << i;
    EXPECT_EQ(stage.degree, values[i].degree) << i;
    EXPECT_EQ(stage.stage_id, i);
    EXPECT_EQ(stage.window_size, 0u);
    EXPECT_EQ(stage.lookahead, 0u);
    // Checks the four rate values in one go through their product.
    EXPECT_EQ(stage.rate_num * stage.rate_den * stage.downstream_num * stage.downstream_den, 1u);
    // The C callbacks receive only a context, so the stages carry void as their input and output
    // type.
    EXPECT_EQ(stage.get_input_type_hash(), typeid(void).hash_code());
    EXPECT_EQ(stage.get_output_type_hash(), typeid(void).hash_code());
  }
  // No setting was changed on this pipeline, so this is the launch type it starts with.
  EXPECT_EQ(skeleton.launch_type, krel::internal::with_sliding_window);
  EXPECT_TRUE(skeleton.is_valid());
  krel_pattern_pipeline_release(p);
}

TEST(CPipelines, StagesCannotBeAddedOnceThePipelineHasRun) {
  run_record r;
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>)});
  EXPECT_EQ(krel_pattern_pipeline_run(p, &r, 1), 0);
  krel_stage_handle serial = krel_pattern_pipeline_create_serial_stage(run_record::stage<0>);
  krel_test::expect_refusal<krel::api_exception>(
      [&] { krel_pattern_pipeline_add_stage(p, serial); },
      "include/krel/internal/patterns/pipeline/pipelineskeleton: 769 add_cpu_stage(): Cannot add stage after the "
      "pipeline is launched.");
  // A refused stage still belongs to the caller and has to be released.
  krel_pattern_pipeline_stage_release(serial);
  EXPECT_EQ(skeleton_of(p)->num_stages, 1u);
  krel_pattern_pipeline_release(p);
}

// The degree is checked before anything else, also on a pipeline that has run; a negative degree is
// refused as 0 is.
TEST(CPipelines, AParallelStageNeedsADegreeAboveZero) {
  run_record r;
  krel_pipeline_handle fresh = krel_pattern_create_pipeline();
  krel_pipeline_handle launched = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>)});
  EXPECT_EQ(krel_pattern_pipeline_run(launched, &r, 1), 0);
  // The launched pipeline would refuse any further stage, so getting the same message from both
  // shows which check comes first.
  for (krel_pipeline_handle p : {fresh, launched}) {
    for (int degree : {0, -3}) {
      krel_stage_handle stage = krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, degree);
      // Creating the descriptor succeeds even with a bad degree; the refusal comes when it is
      // added.
      ASSERT_NE(stage, nullptr);
      krel_test::expect_refusal<krel::internal::api_assert_exception>(
          [&] { krel_pattern_pipeline_add_stage(p, stage); },
          "include/krel/pipelinedata: 79 parallel_stage(): degree of concurrency should be larger than 0.");
      krel_pattern_pipeline_stage_release(stage);
    }
  }
  EXPECT_EQ(skeleton_of(fresh)->num_stages, 0u);
  krel_pattern_pipeline_release(fresh);
  krel_pattern_pipeline_release(launched);
}

TEST(CPipelines, AStageOfAnotherKindAddsNothing) {
  krel_pipeline_handle p = krel_pattern_create_pipeline();
  krel_stage_handle stage = krel_pattern_pipeline_create_serial_stage(run_record::stage<0>);
  *reinterpret_cast<std::uint32_t*>(stage) = 7;  // the descriptor's first field: its kind
  // An unknown kind raises no exception: the call returns and the pipeline stays empty.
  krel_pattern_pipeline_add_stage(p, stage);
  krel_pattern_pipeline_stage_release(stage);
  EXPECT_EQ(skeleton_of(p)->num_stages, 0u);
  krel_pattern_pipeline_release(p);
}

// A stage function that throws makes the run report 1, once no stage function runs any more.
TEST(CPipelines, AThrowingStageMakesTheRunReportOneAfterEveryStageHasEnded) {
  run_record r;
  r.throw_at = 3;
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                        krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, 4)});
  // The exception does not leave the C call; it is turned into the result 1.
  EXPECT_EQ(krel_pattern_pipeline_run(p, &r, 100), 1);
  // Each call lowers this number before it ends, also when it throws, so 0 means that no stage
  // function was still at work when the run returned.
  EXPECT_EQ(r.running.load(), 0);
  krel_pattern_pipeline_release(p);
}

// A run canceled from a stage ends, with or without a count; the stage work that still runs sees
// the cancellation.
TEST(CPipelines, ACanceledRunEndsWithOrWithoutACount) {
  // With a count of 0 the run has no limit, so it is the cancellation at iteration 4 that ends it.
  for (unsigned count : {100u, 0u}) {
    run_record r;
    r.cancel_at = 4;
    krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                          krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, 4)});
    EXPECT_EQ(krel_pattern_pipeline_run(p, &r, count), 1) << "count " << count;
    EXPECT_EQ(r.running.load(), 0);
    // Both numbers may be 0, if no call began after the flag was set; what must not happen is a
    // call that missed the cancellation.
    EXPECT_EQ(r.canceled_after_cancel.load(), r.calls_after_cancel.load()) << "count " << count;
    krel_pattern_pipeline_release(p);
  }
}

// Every counted object of a run is let go: the instance when its run is over, the skeleton when its
// handle is released.
TEST(CPipelines, RunsAndTheirPipelineLeaveNoReferenceBehind) {
  struct counts {
    std::mutex guard;
    // Holds the latest count for each address. An address that is used again overwrites its entry,
    // so the drops to zero are counted separately.
    std::unordered_map<const void*, std::uint32_t> last;
    int drops_to_zero = 0;
  };
  // Shared with the callback, so the record lives as long as any copy of the callback does.
  auto seen = std::make_shared<counts>();
  const krel::events::registration watching = krel::events::add_callback<krel::events::object_ref_count_changed>(
      [seen](const krel::events::object_ref_count_changed& r) {
        std::lock_guard<std::mutex> hold(seen->guard);
        seen->last[r.object] = r.new_count;
        // The comparison adds 1 when the count reaches zero and 0 otherwise.
        seen->drops_to_zero += r.new_count == 0;
      });
  run_record r;
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>)});
  // Kept to recognize the address in the map; it is not followed after the release.
  const void* skeleton = skeleton_of(p);
  EXPECT_EQ(krel_pattern_pipeline_run(p, &r, 3), 0);
  EXPECT_EQ(krel_pattern_pipeline_run(p, &r, 3), 0);
  krel_pattern_pipeline_release(p);
  // The callback is removed before the results are read, so later changes elsewhere cannot alter
  // them.
  krel::events::remove_callback(watching);
  std::lock_guard<std::mutex> hold(seen->guard);
  // Two runs make two instances, and with the skeleton that gives three drops to zero.
  EXPECT_EQ(seen->drops_to_zero, 3) << "the skeleton and two instances (which may share an address)";
  EXPECT_EQ(seen->last.count(skeleton), 1u);
  for (const auto& [object, count] : seen->last) EXPECT_EQ(count, 0u) << (object == skeleton ? "skeleton" : "instance");
}

// Threads run one pipeline at once, each run with its own data: every run sees each of its
// iterations once in every stage.
TEST(CPipelines, ConcurrentRunsOfOnePipelineKeepTheirOwnIterations) {
  constexpr int threads = 4;
  const std::uint32_t n = static_cast<std::uint32_t>(krel_test::stress_size(500));
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                        krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, 3)});
  // Held by pointer because a record contains a mutex and atomics and so cannot be moved by the
  // vector.
  std::vector<std::unique_ptr<run_record>> records;
  for (int t = 0; t < threads; ++t) records.push_back(std::make_unique<run_record>());
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t)
    runners.emplace_back([&, t] {
      // The three rounds of a thread follow one another and share its record, so the ids of one
      // round come after those of the round before.
      for (int round = 0; round < 3; ++round) EXPECT_EQ(krel_pattern_pipeline_run(p, records[t].get(), n), 0);
    });
  for (std::thread& t : runners) t.join();
  for (const std::unique_ptr<run_record>& r : records) {
    std::vector<std::uint32_t> expected;
    // For n = 2 the serial stage must show 0, 1, 0, 1, 0, 1. An id from another thread's run would
    // break this order or the length.
    for (int round = 0; round < 3; ++round)
      for (std::uint32_t i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(r->ids[0], expected) << "each run's serial stage in order";
    std::vector<std::uint32_t> parallel_ids = r->ids[1];
    std::sort(parallel_ids.begin(), parallel_ids.end());
    // Sorted only after the serial comparison, which needs the rounds in order; the parallel ids
    // are compared without regard to order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(parallel_ids, expected);
  }
  krel_pattern_pipeline_release(p);
}

// The settings of a pipeline may change while other threads run it: each run takes what it finds
// when it starts, and every setting runs each iteration once.
TEST(CPipelines, SettingsChangedWhileOtherThreadsRun) {
  const std::uint32_t n = static_cast<std::uint32_t>(krel_test::stress_size(300));
  krel_pipeline_handle p = pipeline_of({krel_pattern_pipeline_create_serial_stage(run_record::stage<0>),
                                        krel_pattern_pipeline_create_parallel_stage(run_record::stage<1>, 2)});
  std::atomic<bool> running{true};
  std::thread setter([&] {
    // Flips the split value between 0 and 1 on every pass, so runs start under either setting.
    for (unsigned value = 0; running.load(); value ^= 1) {
      krel_pattern_pipeline_set_split_serial_stage_work(p, value);
      krel_pattern_pipeline_enable_sliding_window(p);
      std::this_thread::yield();
    }
  });
  std::vector<std::unique_ptr<run_record>> records;
  for (int t = 0; t < 2; ++t) records.push_back(std::make_unique<run_record>());
  std::vector<std::thread> runners;
  for (int t = 0; t < 2; ++t)
    runners.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) EXPECT_EQ(krel_pattern_pipeline_run(p, records[t].get(), n), 0);
    });
  for (std::thread& t : runners) t.join();
  // The setter is stopped only after all runs have ended, so the settings keep changing during all
  // of them.
  running.store(false);
  setter.join();
  for (const std::unique_ptr<run_record>& r : records) {
    std::vector<std::uint32_t> expected;
    for (int round = 0; round < 10; ++round)
      for (std::uint32_t i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(r->ids[0], expected) << "each run's serial stage in order";
    // Sorting in place is fine here, since the threads that filled the record have been joined.
    std::sort(r->ids[1].begin(), r->ids[1].end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r->ids[1], expected);
  }
  // Released last, after the runners and the setter have been joined, because all of them use the
  // handle.
  krel_pattern_pipeline_release(p);
}

}  // namespace

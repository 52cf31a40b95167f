// Skeleton preprocessing: reduced rates, window capacities, required windows, merge marks and
// validity.

#include "pipeline_stages.hh"

#include <krel/exception.hh>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using krel_test::probe_skeleton;
using krel_test::skeleton_ref;
using options = krel_test::probe_stage::options;

// Checks what preprocessing derives for each pipeline stage, when it refuses a pipeline, and what
// the validity query and adding stages do. The tests describe stages as option lists, build a
// skeleton from them, and compare each stage's fields with a row of expected values. No pipeline
// is run: the fields are read straight from the skeleton. Stages are added before preprocessing,
// which fills in the derived fields, while the validity query must answer without touching them.
struct derived {
  std::uint64_t num, den, required_window, capacity;
  bool merge;
};

void expect_derived(const krel::internal::pipeline_skeleton_base& skeleton, const std::vector<derived>& expected) {
  // A fatal assertion leaves only this helper, so the loop never indexes past the shorter list,
  // but the calling test goes on.
  ASSERT_EQ(skeleton.stages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("stage " + std::to_string(i));
    const krel::internal::pipeline_stage_skeleton_base& stage = *skeleton.stages[i];
    EXPECT_EQ(stage.downstream_num, expected[i].num);
    EXPECT_EQ(stage.downstream_den, expected[i].den);
    EXPECT_EQ(stage.required_window, expected[i].required_window);
    EXPECT_EQ(stage.capacity, expected[i].capacity);
    EXPECT_EQ(stage.merge_with_next, expected[i].merge);
  }
}

// Starts from an empty skeleton and adds the stages one by one, so the order of the list is the
// order of the pipeline.
skeleton_ref skeleton_of(const std::vector<options>& stages) {
  skeleton_ref skeleton = probe_skeleton({});
  for (const options& o : stages) skeleton->add_cpu_stage(new krel_test::probe_stage(o));
  return skeleton;
}

TEST(PipelineSkeleton, PreprocessDerivesWindowsCapacitiesAndMergeMarks) {
  struct scenario {
    const char* name;
    std::vector<options> stages;
    std::vector<derived> expected;
  };
  // A stage's rate and look-ahead show up in the row of the stage before it. For example, rate(6,
  // 4) on the second stage gives the first 3 and 2, and look_ahead(2) raises the first stage's
  // window from 8 to 10 and its capacity from 9 to 11. The last row has a rate of 1:1, a window of
  // 0 and no merge mark.
  const std::vector<scenario> scenarios = {
      {"serial, parallel of 4, serial",
       {options{}, options{}.parallel_of(4), options{}},
       {{1, 1, 8, 9, false}, {1, 1, 4, 5, false}, {1, 1, 0, 9, false}}},
      {"two serial stages merge", {options{}, options{}}, {{1, 1, 8, 9, true}, {1, 1, 0, 9, false}}},
      {"rate 6:4 reduces to 3:2", {options{}, options{}.rate(6, 4)}, {{3, 2, 8, 10, false}, {1, 1, 0, 9, false}}},
      {"rate 1:2", {options{}, options{}.rate(1, 2)}, {{1, 2, 8, 9, false}, {1, 1, 0, 9, false}}},
      {"look-ahead widens the predecessor's window and capacity",
       {options{}, options{}.look_ahead(2)},
       {{1, 1, 10, 11, false}, {1, 1, 0, 9, false}}},
      {"merge blocked by a look-ahead, then allowed",
       {options{}, options{}.look_ahead(1), options{}},
       {{1, 1, 9, 10, false}, {1, 1, 8, 9, true}, {1, 1, 0, 9, false}}},
      {"parallel stages of different degrees do not merge",
       {options{}.parallel_of(4), options{}.parallel_of(2)},
       {{1, 1, 4, 5, false}, {1, 1, 0, 3, false}}},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    skeleton_ref skeleton = skeleton_of(s.stages);
    skeleton->preprocess();
    expect_derived(*skeleton, s.expected);
    skeleton->preprocess();  // a second call changes nothing
    expect_derived(*skeleton, s.expected);
  }
}

TEST(PipelineSkeleton, TooSmallWindowIsRefusedAndLeavesTheSkeletonUnpreprocessed) {
  skeleton_ref skeleton = probe_skeleton({options{}.window(3), options{}});
  // The second attempt shows that a refusal is repeatable: the first one must not leave a state in
  // which the next call passes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      skeleton->preprocess();
      FAIL() << "the window was accepted";
    } catch (const krel::internal::api_assert_exception& refused) {
      // The whole text is compared, including the path and the number, so a change to any part of
      // the message fails here.
      EXPECT_STREQ(refused.what(),
                   "src/lib/internal/patterns/pipeline/pipelineskeleton: 45 preprocess(): The sliding window is too "
                   "small for correct pipeline execution (should be >= 8).");
    }
    EXPECT_FALSE(skeleton->preprocessed);
  }
}

TEST(PipelineSkeleton, ZeroRateIsRefusedBeforeAnyFieldChanges) {
  // Covers both terms zero and each one alone. The first pair spells out its type because the
  // element type of the list is deduced from it.
  for (auto rate : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 3}, {3, 0}}) {
    skeleton_ref skeleton = probe_skeleton({options{}, options{}.rate(rate.first, rate.second)});
    EXPECT_THROW(skeleton->preprocess(), krel::internal::api_assert_exception);
    EXPECT_FALSE(skeleton->preprocessed);
    // These are the values from before any preprocessing. The first stage counts too, as the bad
    // rate of the second would be recorded there.
    expect_derived(*skeleton, {{1, 1, 0, 0, false}, {1, 1, 0, 0, false}});
    EXPECT_FALSE(skeleton->is_valid());
  }
}

TEST(PipelineSkeleton, ValidityChecksTypesWindowsAndTheLastStage) {
  struct scenario {
    const char* name;
    std::vector<options> stages;
    bool valid;
  };
  // The window cases sit on both sides of the limit: 8 passes and 7 fails for plain stages, 10
  // passes and 9 fails with a look-ahead of 2. A window of 16 on the last stage is refused
  // although it is large, since no stage follows.
  const std::vector<scenario> scenarios = {
      {"no stages", {}, true},
      {"matching void stages with a large enough window", {options{}.window(8), options{}}, true},
      {"first stage takes an input", {options{}.input(typeid(int))}, false},
      {"types chain", {options{}.output(typeid(int)), options{}.input(typeid(int))}, true},
      {"types do not chain", {options{}.output(typeid(int)), options{}.input(typeid(long))}, false},
      {"last stage declares a window", {options{}, options{}.window(16)}, false},
      {"window below the required one", {options{}.window(7), options{}}, false},
      {"window fits a look-ahead", {options{}.window(10), options{}.look_ahead(2)}, true},
      {"window too small for a look-ahead", {options{}.window(9), options{}.look_ahead(2)}, false},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    skeleton_ref skeleton = skeleton_of(s.stages);
    // Asked without preprocess(), so the answer cannot rely on derived windows being filled in.
    EXPECT_EQ(skeleton->is_valid(), s.valid);
    // A query: the derived fields stay as they were made.
    EXPECT_FALSE(skeleton->preprocessed);
    for (const auto* stage : skeleton->stages) EXPECT_EQ(stage->required_window, 0u);
  }
}

TEST(PipelineSkeleton, AddingStagesNumbersThemAndNotesSlidingWindows) {
  skeleton_ref skeleton = probe_skeleton({options{}, options{}});
  EXPECT_EQ(skeleton->num_stages, 2u);
  EXPECT_EQ(skeleton->stages[1]->stage_id, 1u);
  EXPECT_FALSE(skeleton->uses_sliding_windows);
  skeleton->add_cpu_stage(new krel_test::probe_stage(options{}.window(8)));
  EXPECT_TRUE(skeleton->uses_sliding_windows);
  // Set by hand to put the skeleton in the launched state without running anything. It has to
  // follow the three additions above, which would otherwise be refused.
  skeleton->launched.store(1);
  try {
    skeleton->add_cpu_stage(new krel_test::probe_stage(options{}));
    FAIL() << "the stage was added";
  } catch (const krel::api_exception& refused) {
    EXPECT_STREQ(refused.what(),
                 "include/krel/internal/patterns/pipeline/pipelineskeleton: 769 add_cpu_stage(): Cannot add stage "
                 "after the pipeline is launched.");
  }
  // The refused stage is not counted.
  EXPECT_EQ(skeleton->num_stages, 3u);
}

}  // namespace

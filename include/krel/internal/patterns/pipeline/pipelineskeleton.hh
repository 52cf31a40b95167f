#pragma once

// The description of a pipeline: an ordered list of stage skeletons, run any number of times. Each
// run makes a pipeline instance (pipeline.hh) that reads the skeleton's derived fields, which the
// first run computes once (preprocess).
//
//   auto* skeleton = new pipeline_skeleton_base();   // count 0: hold it with krel_shared_ptr
//   skeleton->add_cpu_stage(new my_stage(...));      // owned by the skeleton from now on
//   skeleton->preprocess();                          // rates reduced, capacities and windows set
//
// A stage consumes rate_num / rate_den iterations of the previous stage per iteration of its own and
// may read `lookahead` iterations beyond its share; its predecessor's window capacity and smallest
// permitted sliding window follow from that.

#include <krel/internal/synchronization/mutex.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krelptrs.hh>
#include <krel/internal/util/ref_counted_object.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace krel::internal {

class pipeline_instance_base;
class pipeline_stage_instance;

enum pipeline_launch_type : std::uint32_t { with_sliding_window = 0, without_sliding_window = 1 };

// The output of one stage in one run, for stage types that keep one; the library's own stages keep
// none.
class KREL_API stage_buffer {
 public:
  virtual ~stage_buffer();
  // A run without sliding window starts block `block` of the stage's output.
  virtual void new_block(std::size_t block) = 0;
  // Frees the oldest `chunk` items.
  virtual void release_chunk() = 0;

  std::size_t chunk = 0;
};

// One stage of a skeleton. The code that adds stages defines the function object and sets the
// descriptive fields before the stage is added; preprocess sets the derived ones. Nothing changes
// after the first launch, so runs read the fields without a lock.
class KREL_API pipeline_stage_skeleton_base {
 public:
  static constexpr std::uint32_t serial = 0;
  static constexpr std::uint32_t parallel = 2;  // the only kind that runs iterations concurrently

  pipeline_stage_skeleton_base() = default;
  pipeline_stage_skeleton_base(const pipeline_stage_skeleton_base&) = default;
  pipeline_stage_skeleton_base& operator=(const pipeline_stage_skeleton_base&) = delete;
  virtual ~pipeline_stage_skeleton_base();

  // Stores the stage's output buffer for one run into `out`, or null.
  virtual void create_buffer(stage_buffer*& out, std::size_t capacity, pipeline_launch_type type) = 0;
  // Runs the stage function for one iteration with a context built from the iteration, the limit,
  // the stage instance and the instance.
  virtual void execute_stage(std::size_t first_input, std::size_t input_count, stage_buffer* input,
                             std::size_t input_iteration, stage_buffer* output, std::size_t output_iteration,
                             std::size_t limit, pipeline_stage_instance* stage, pipeline_instance_base* instance,
                             pipeline_launch_type type) = 0;
  virtual pipeline_stage_skeleton_base* clone() = 0;
  // Deletes *p and sets it to null.
  virtual void release_function(pipeline_stage_skeleton_base*& p) = 0;
  virtual std::size_t get_output_type_hash() = 0;
  virtual std::size_t get_input_type_hash() = 0;

  // Derived by preprocess: this stage's share of the next stage's rate, reduced (1:1 for the last).
  std::uint64_t downstream_num = 1;
  std::uint64_t downstream_den = 1;
  std::uint64_t capacity = 0;
  std::uint64_t degree = 1;
  bool merge_blocked = false;
  std::uint64_t stage_id = 0;
  std::uint64_t lookahead = 0;
  std::uint64_t required_window = 0;
  bool merge_with_next = false;
  std::uint64_t rate_num = 1;
  std::uint64_t rate_den = 1;
  std::uint32_t kind = serial;
  std::uint64_t window_size = 0;
};

class KREL_API pipeline_skeleton_base
    : public ref_counted_object<pipeline_skeleton_base, krelptrs::default_logger,
                                krelptrs::always_delete<pipeline_skeleton_base>> {
 public:
  pipeline_skeleton_base() = default;
  pipeline_skeleton_base(const pipeline_skeleton_base&) = delete;
  pipeline_skeleton_base& operator=(const pipeline_skeleton_base&) = delete;
  // Deletes every stage.
  ~pipeline_skeleton_base();

  // Takes ownership of the stage and appends it; api_exception once the pipeline was launched
  // (the stage is then deleted).
  void add_cpu_stage(pipeline_stage_skeleton_base* stage);

  // Computes the derived stage fields once; later calls return at once. api_assert_exception for a
  // declared sliding window below the stage's required one (or a rate with a zero term), leaving
  // the skeleton unpreprocessed.
  void preprocess();
  // Whether the stages fit together: matching types, a first stage without input, windows large
  // enough and none on the last stage. Changes nothing.
  bool is_valid() const;

  // Stored 1 (release) by the first launch; read (acquire) by add_cpu_stage.
  std::atomic<std::uint8_t> launched{0};
  bool uses_sliding_windows = false;
  // Written by the handle's enable/disable_sliding_window, read once by each launch, which runs
  // with the value it read; relaxed, as nothing else is published through it.
  std::atomic<pipeline_launch_type> launch_type{with_sliding_window};
  std::uint64_t num_stages = 0;
  // Guarded by m_preprocess_lock.
  bool preprocessed = false;
  std::vector<pipeline_stage_skeleton_base*> stages;

 private:
  // Serialises preprocess among concurrent launches; task-aware, since launches run in tasks too.
  mutex m_preprocess_lock;
};

}  // namespace krel::internal

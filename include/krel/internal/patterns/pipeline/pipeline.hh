#pragma once

// One run of a pipeline skeleton: a stage instance per stage, one named group that every stage task
// of the run joins, and the stages' output buffers. Iterations are numbered from 1.
//
//   auto* run = new pipeline_instance<>(skeleton);   // count 0: hold it with krel_shared_ptr
//   run->launch(100, with_sliding_window);           // one stage task goes out
//   run->group->wait();                              // every stage task has ended
//
// Stage tasks claim batches of a stage's next iterations under the stage's mutex (try-lock: a busy
// stage is passed over), run them without a lock, record their completion and move downstream. How
// far a stage may run is bounded by what its predecessor completed, by how far its successor lags
// (with sliding window), by its in-flight window and by its iteration limit. Each stage measures
// what its iterations cost (stage_pace.hh): a costly stage is claimed in batches short enough to be
// shared among the workers, another stage task comes out only for work worth its cost, and stage
// tasks wait for work a while when a costly iteration is running.

#include <krel/internal/patterns/pipeline/pipelineskeleton.hh>
#include <krel/internal/patterns/pipeline/stage_pace.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krelptrs.hh>
#include <krel/internal/util/ref_counted_object.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::internal {

class group;
class task;

// The run-time state of one stage in one run.
class KREL_API pipeline_stage_instance {
 public:
  // A limit that no iteration reaches: the stage runs until stopped.
  static constexpr std::uint64_t no_limit = ~std::uint64_t{0};

  pipeline_stage_instance(pipeline_stage_skeleton_base* of, pipeline_instance_base* in);
  pipeline_stage_instance(const pipeline_stage_instance&) = delete;
  pipeline_stage_instance& operator=(const pipeline_stage_instance&) = delete;
  virtual ~pipeline_stage_instance();

  // Fixed once the run is launched, before any stage task exists.
  std::uint64_t capacity = 0;
  std::uint64_t degree;
  std::uint64_t stage_id;
  std::uint64_t slots;  // iterations in flight at most: the degree, or 8 for a serial stage
  std::uint64_t lookahead;
  std::uint64_t next_lookahead = 0;
  // Touched only by the successor's stage task that runs a multiple of the successor's slots, in a
  // run without sliding window: its in-flight iterations, (done, done + slots], hold one such
  // multiple, and the next is claimed under the successor's lock only once done has passed it.
  std::uint64_t released = 0;
  pipeline_instance_base* instance;
  std::uint64_t downstream_num = 1;
  std::uint64_t downstream_den = 1;
  pipeline_stage_skeleton_base* skeleton;
  std::uint32_t kind;
  std::uint64_t min_window = 0;
  std::uint64_t max_ahead = 0;
  pipeline_stage_instance* next = nullptr;
  pipeline_stage_instance* prev = nullptr;
  bool halve;

  // The last iteration the stage may run, no_limit while there is none. Written before the stage
  // tasks start (a run with a count) or by stop_pipeline (release); read by every stage task with
  // the order of its run.
  alignas(64) std::atomic<std::uint64_t> limit{no_limit};

  // Guards fetched and the completion flags, and serialises the writers of done.
  alignas(64) std::mutex lock;
  // The highest iteration handed out; under the lock.
  std::uint64_t fetched = 0;
  // Every iteration up to this one has completed. Written under the lock (release), read without
  // it by the neighbouring stages' bounds (acquire): it also publishes the completed iterations'
  // output to the stages that consume it.
  std::atomic<std::uint64_t> done{0};
  // One flag per slot, set for completed iterations above done; under the lock.
  std::unique_ptr<std::uint8_t[]> completed_flags;
  // What the iterations cost; changed under the lock.
  stage_pace pace;
};

class KREL_API pipeline_instance_base {
 public:
  static const std::size_t _max_active_tasks;                   // 8
  static const std::size_t _aggressive_fetch_cutoff_num_iters;  // 4

  // Takes a skeleton reference, makes the stage instances and the named group (one reference).
  explicit pipeline_instance_base(pipeline_skeleton_base* of);
  pipeline_instance_base(const pipeline_instance_base&) = delete;
  pipeline_instance_base& operator=(const pipeline_instance_base&) = delete;
  // Drops the skeleton reference, destroys the buffers and stage instances, drops the group.
  virtual ~pipeline_instance_base();

  // Starts the run: n iterations, or until stop_pipeline when n is 0. api_assert_exception before
  // any task is sent when the stages do not fit or the launch type is refused.
  void launch(std::size_t n, pipeline_launch_type type);

  // The refusals and preparations of launch, each exported for the launchers. The launch-type
  // refusal reports the line its launcher gives.
  void check_launch_type(pipeline_launch_type type, unsigned line = 675) const;
  void check_stage_io_type() const;
  void check_stage_sliding_window_size() const;
  void initialize_stages();
  void initialize_stb(pipeline_launch_type type);
  void setup_stage_total_iterations(std::size_t n);
  // Runs one iteration of stage `stage` (counted from 0); its limit loads have the order `order`
  // (relaxed, or sequentially consistent for any other order).
  void perform_cpu_stage(std::size_t stage, std::size_t iteration, pipeline_launch_type type,
                         std::memory_order order);

  // The two stage tasks, anonymous and in the run's group, whose limit loads have the order Order:
  // the launch task runs the stage-task loop from stage 1, a fetch task from stage `start`
  // (counted from 1).
  template <std::memory_order Order>
  KREL_LOCAL task* launch_stb(pipeline_launch_type type);
  template <std::memory_order Order>
  KREL_LOCAL task* pipeline_task_aggressive_fetch(std::size_t start, pipeline_launch_type type);

  // Whether the run has ended early: its group was canceled or a stage function threw.
  bool is_abandoned() const;

  // Holds one reference.
  internal::group* group;
  // Exchanged once by stop_pipeline.
  std::atomic<std::uint8_t> stopped{0};
  // Set by launch, before any stage task exists.
  bool iter_limited = false;
  std::uint64_t num_stages;
  pipeline_skeleton_base* skeleton;
  std::vector<pipeline_stage_instance*> stages;
  std::vector<stage_buffer*> stage_buffers;
  // Set by the launcher before launch.
  bool split_serial_work = false;
  // Set by the stage task whose stage function threw; read by every stage task at each pass.
  std::atomic<bool> aborted{false};

  // The counts of stage tasks change as tasks come, wait and end: on a line of their own, away
  // from the fields above that every pass reads.
  // The stage tasks that have not ended: atomic additions and subtractions by the stage tasks.
  alignas(64) std::atomic<std::uint64_t> active_tasks{0};
  // The stage tasks that passed over every stage without work since their last claim: added to
  // and subtracted from by the stage tasks, read by those that would bring out another.
  std::atomic<std::uint32_t> searching_tasks{0};

 private:
  template <std::memory_order Order>
  KREL_LOCAL void perform_stage(std::size_t stage, std::size_t iteration, pipeline_launch_type type);
  template <std::memory_order Order>
  KREL_LOCAL void run_stage_tasks(std::size_t start, pipeline_launch_type type);
  // Counts a stage task in the group and sends it; false, with the count taken back, when it cannot
  // be made.
  template <std::memory_order Order>
  KREL_LOCAL bool send_stage_task(std::size_t start, pipeline_launch_type type, bool launch_task);
  template <std::memory_order Order>
  KREL_LOCAL void bring_out_helper(std::size_t stage, pipeline_launch_type type);
  KREL_LOCAL std::uint64_t costliest_iteration_ns() const;
};

template <typename = void>
class pipeline_instance;

// A counted run. The C interface's runs carry the caller's data pointer; others leave it null.
template <>
class pipeline_instance<void> final
    : public pipeline_instance_base,
      public ref_counted_object<pipeline_instance<void>, krelptrs::default_logger,
                                krelptrs::always_delete<pipeline_instance<void>>> {
 public:
  explicit pipeline_instance(pipeline_skeleton_base* of, void* caller_data = nullptr)
      : pipeline_instance_base(of), data(caller_data) {}
  ~pipeline_instance() override = default;

  void* const data;
};

}  // namespace krel::internal

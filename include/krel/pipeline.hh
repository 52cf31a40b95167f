#pragma once

// Pipelines: stages that every iteration passes in order, serial stages one iteration at a time and
// parallel stages several at once, bounded by a sliding window so that no stage runs far ahead of
// the next.
//
//   #include <krel/krel.hh>
//
//   krel::pattern::pipeline<> p;
//   p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) { read(c.get_iteration()); }));
//   p.add_stage(krel::parallel_stage(4, [&](krel::pipeline_context<>& c) { work(c.get_iteration()); }));
//   p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) { write(c.get_iteration()); }));
//
//   krel::launch(p, 100);                  // iterations 1 to 100 through every stage; rethrows
//                                          // what the stage functions threw
//   krel::launch(p, 0);                    // until the first stage calls c.stop_pipeline()
//
//   krel::task_ptr<> t = krel::create_task(p, 100);   // a task that finishes after the run
//   t->launch();
//   t->wait_for();
//
//   krel::task_ptr<> u = krel::create_task(p);        // the count comes later
//   krel::bind_argument(u, 100);
//   u->launch();
//
// A pipeline can be launched any number of times, also concurrently; stages can be added only
// until its first launch.

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/patterns/pipeline/pipelineskeleton.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/pipelinedata.hh>
#include <krel/task.hh>

#include <atomic>
#include <cstddef>
#include <utility>

namespace krel {
namespace pattern {

template <typename = void>
class pipeline;

// A handle of a pipeline description; copies share it.
template <>
class pipeline<void> {
 public:
  pipeline() : m_skeleton(new internal::pipeline_skeleton_base()) {}
  virtual ~pipeline() = default;
  pipeline(const pipeline&) = default;
  pipeline& operator=(const pipeline&) = default;

  // Appends a stage; krel::api_exception once the pipeline has been launched.
  template <typename F>
  pipeline& add_stage(stage_description<F> stage) {
    m_skeleton->add_cpu_stage(new internal::function_stage_skeleton<F>(std::move(stage)));
    return *this;
  }

  // Whether a stage may run ahead of its successor only by its window (the default), or freely.
  // Either may be called at any time; a run takes the setting it finds when it is launched.
  void enable_sliding_window() {
    m_skeleton->launch_type.store(internal::with_sliding_window, std::memory_order_relaxed);
  }
  void disable_sliding_window() {
    m_skeleton->launch_type.store(internal::without_sliding_window, std::memory_order_relaxed);
  }

  std::size_t num_stages() const { return m_skeleton->num_stages; }
  bool is_valid() const { return m_skeleton->is_valid(); }

  // A task that runs the pipeline for n iterations when launched, and finishes after the run.
  KREL_API task_ptr<> create_task(std::size_t n) const;
  // The same with the count given later by krel::bind_argument.
  KREL_API task_ptr<> create_task() const;

  internal::pipeline_skeleton_base* get_skeleton() const noexcept { return m_skeleton.get(); }

 private:
  internal::krel_shared_ptr<internal::pipeline_skeleton_base> m_skeleton;
};

}  // namespace pattern

// Runs p for n iterations (0: until a stage calls stop_pipeline) and returns when the run is over,
// rethrowing the exceptions of its stage functions. A pipeline without stages returns at once.
KREL_API void launch(const pattern::pipeline<>& p, std::size_t n);

// Tasks that run p; krel::internal::api_assert_exception for a pipeline without stages, or one
// whose stages cannot run (mismatched types, too small windows).
inline task_ptr<> create_task(const pattern::pipeline<>& p, std::size_t n) { return p.create_task(n); }
inline task_ptr<> create_task(const pattern::pipeline<>& p) { return p.create_task(); }
inline task_ptr<> create_task(pattern::pipeline<>& p) { return p.create_task(); }
inline task_ptr<> create_task(pattern::pipeline<>&& p) { return p.create_task(); }

// Gives the task made by create_task(p) its iteration count; krel::internal::api_assert_exception
// when it has one already or takes none.
KREL_API void bind_argument(const task_ptr<>& t, unsigned long argument);

}  // namespace krel

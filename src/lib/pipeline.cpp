// The entry points that run a krel::pattern::pipeline<>: to completion on the calling thread, or as
// a task that finishes after the run.

#include <krel/event_records.hh>
#include <krel/events.hh>
#include <krel/group.hh>
#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/internal/task/cputask_arg.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/util/throw.hh>
#include <krel/pipeline.hh>

namespace krel {

namespace {

using instance_ref = internal::krel_shared_ptr<internal::pipeline_instance<>>;

// Marks the pipeline launched and makes a run of it, held by the returned reference.
instance_ref make_run(internal::pipeline_skeleton_base* skeleton) {
  skeleton->launched.store(1, std::memory_order_release);
  return instance_ref(new internal::pipeline_instance<>(skeleton));
}

// A created task's body cannot report a refused launch (such exceptions stop the process there), so
// the refusals are raised while the task is made; the body's launch then passes them.
instance_ref make_checked_run(internal::pipeline_skeleton_base* skeleton, int line) {
  if (skeleton->stages.empty()) {
    KREL_THROW_AT(internal::api_assert_exception, "include/krel/pipeline", line, "create_task",
                  "The pipeline has no stages.");
  }
  instance_ref run = make_run(skeleton);
  run->check_launch_type(skeleton->launch_type);
  run->check_stage_io_type();
  skeleton->preprocess();
  return run;
}

// Acquires the buffer arguments of a pipeline task through the buffer policy. The task takes no
// buffer, so the acquisition succeeds at once; releasing the empty set afterwards does nothing.
void acquire_pipeline_task_buffers() { internal::log::fire_event<krel::events::buffers_acquired>(); }

// The rest of a pipeline task's body: the run, then the task finishes once the run's group is empty.
void run_in_task(internal::pipeline_instance<>& run, std::size_t n, internal::pipeline_launch_type type) {
  run.launch(n, type);
  finish_after(run.group->self());
}

}  // namespace

void launch(const pattern::pipeline<>& p, std::size_t n) {
  internal::pipeline_skeleton_base* const skeleton = p.get_skeleton();
  if (skeleton->stages.empty()) return;
  instance_ref run = make_run(skeleton);
  run->launch(n, skeleton->launch_type);
  run->group->wait();
}

namespace pattern {

task_ptr<> pipeline<void>::create_task(std::size_t n) const {
  instance_ref run = make_checked_run(m_skeleton.get(), 191);
  const internal::pipeline_launch_type type = m_skeleton->launch_type;
  return task_ptr<>::adopt(internal::make_cputask(internal::task_attr::cpu_default,
                                                  [run, n, type] { run_in_task(*run, n, type); }));
}

task_ptr<> pipeline<void>::create_task() const {
  instance_ref run = make_checked_run(m_skeleton.get(), 168);
  const internal::pipeline_launch_type type = m_skeleton->launch_type;
  return task_ptr<>::adopt(internal::make_cputask_taking_argument(
      internal::task_attr::cpu_default, [run, type](unsigned long n) {
        acquire_pipeline_task_buffers();
        run_in_task(*run, n, type);
      }));
}

}  // namespace pattern

void bind_argument(const task_ptr<>& t, unsigned long argument) {
  auto* taking = t ? dynamic_cast<internal::cputask_arg_layer<void(unsigned long)>*>(t->get_impl()) : nullptr;
  if (taking == nullptr) {
    KREL_THROW(internal::api_assert_exception, "The task takes no argument.");
  }
  taking->bind(argument);
}

}  // namespace krel

namespace krel::internal {

void cputask_arg_layer<void(unsigned long)>::bind(unsigned long argument) {
  const std::uint64_t before = state().lock();
  if (!(before & task_state::unbound) || !(before & task_state::unlaunched)) {
    state().unlock();
    KREL_THROW(api_assert_exception, "The task's argument was given already.");
  }
  m_argument = argument;
  // One operation clears the unbound bit and the lock: a launch that sees the task bound sees the
  // argument.
  state().fetch_and(~(task_state::unbound | task_state::locked));
}

}  // namespace krel::internal

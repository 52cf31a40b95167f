// The entry points that run a krel::pattern::pipeline<>: to completion on the calling thread, or as
// a task that finishes after the run.

#include <krel/group.hh>
#include <krel/internal/buffer/buffer_acquire_set.hh>
#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/internal/task/cputask_arg.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/util/throw.hh>
#include <krel/pipeline.hh>

#include <utility>

namespace krel {

namespace {

using instance_ref = internal::krel_shared_ptr<internal::pipeline_instance<>>;

// Marks the pipeline launched and makes a run of it, held by the returned reference.
instance_ref make_run(internal::pipeline_skeleton_base* skeleton) {
  skeleton->launched.store(1, std::memory_order_release);
  return instance_ref(new internal::pipeline_instance<>(skeleton));
}

// A run whose launch cannot be refused any more, and the launch type it was checked with.
struct checked_run {
  instance_ref run;
  internal::pipeline_launch_type type;
};

// A created task's body cannot report a refused launch (such exceptions stop the process there), so
// the refusals are raised while the task is made; the body's launch, with the type read here once,
// then passes them.
checked_run make_checked_run(internal::pipeline_skeleton_base* skeleton, int line) {
  if (skeleton->stages.empty()) {
    KREL_THROW_AT(internal::api_assert_exception, "include/krel/pipeline", line, "create_task",
                  "The pipeline has no stages.");
  }
  const internal::pipeline_launch_type type = skeleton->launch_type.load(std::memory_order_relaxed);
  instance_ref run = make_run(skeleton);
  run->check_launch_type(type);
  run->check_stage_io_type();
  skeleton->preprocess();
  return {std::move(run), type};
}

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
  run->launch(n, skeleton->launch_type.load(std::memory_order_relaxed));
  run->group->wait();
}

namespace pattern {

task_ptr<> pipeline<void>::create_task(std::size_t n) const {
  checked_run checked = make_checked_run(m_skeleton.get(), 191);
  instance_ref run = std::move(checked.run);
  const internal::pipeline_launch_type type = checked.type;
  return task_ptr<>::adopt(internal::make_cputask(internal::task_attr::cpu_default,
                                                  [run, n, type] { run_in_task(*run, n, type); }));
}

task_ptr<> pipeline<void>::create_task() const {
  checked_run checked = make_checked_run(m_skeleton.get(), 168);
  instance_ref run = std::move(checked.run);
  const internal::pipeline_launch_type type = checked.type;
  return task_ptr<>::adopt(internal::make_cputask_taking_argument(
      internal::task_attr::cpu_default, [run, type](unsigned long n) {
        // The task's buffer arguments, through the buffer policy: it has none, so they are
        // acquired at once.
        internal::buffer_acquire_set arguments(internal::current_task(), internal::executor_device::cpu, nullptr, 0);
        arguments.acquire();
        run_in_task(*run, n, type);
        arguments.release();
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

// The C interface's pipelines: C stage functions in the stage skeletons of krel::pattern::pipeline<>,
// and a run on the caller's behalf that reports what went wrong by its result.

#include <krel/c/pipeline.h>
#include <krel/c/task.h>
#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/internal/task/group.hh>
#include <krel/pipeline.hh>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <atomic>
#include <new>

struct krel_pipeline_cell {
  krel::pattern::pipeline<> pipeline;
  // Not 0: the runs set their instance's split_serial_work. Written by its setter, read once by each
  // run, which runs with the value it read; relaxed, as nothing else is published through it.
  std::atomic<std::uint32_t> split_serial_stage_work{0};
};

struct krel_stage_cell {
  static constexpr std::uint32_t serial = 0;
  static constexpr std::uint32_t parallel = 1;

  std::uint32_t kind;
  void (*function)(krel_pipeline_context_handle);
  std::int32_t degree;  // 0 for a serial stage
};

// The word a stage function's context handle points to.
struct krel_pipeline_context_cell {
  krel::pipeline_context<>* context;
};

namespace krel::internal::capi {
namespace {

// The function object of a C stage: it hands the C function the address of a word that holds the
// iteration's context.
struct c_stage_function {
  void (*function)(krel_pipeline_context_handle);

  void operator()(pipeline_context<>& context) const {
    krel_pipeline_context_cell word{&context};
    function(&word);
  }
};

pipeline_instance<>& instance_of(krel_pipeline_context_handle context) {
  return static_cast<pipeline_instance<>&>(*context->context->get_instance());
}

}  // namespace
}  // namespace krel::internal::capi

krel_pipeline_handle krel_pattern_create_pipeline(void) { return new (std::nothrow) krel_pipeline_cell; }

void krel_pattern_pipeline_release(krel_pipeline_handle pipeline) { delete pipeline; }

krel_stage_handle krel_pattern_pipeline_create_serial_stage(void (*function)(krel_pipeline_context_handle)) {
  return new (std::nothrow) krel_stage_cell{krel_stage_cell::serial, function, 0};
}

krel_stage_handle krel_pattern_pipeline_create_parallel_stage(void (*function)(krel_pipeline_context_handle),
                                                              int degree) {
  return new (std::nothrow) krel_stage_cell{krel_stage_cell::parallel, function, degree};
}

void krel_pattern_pipeline_stage_release(krel_stage_handle stage) { delete stage; }

// A negative degree is refused as 0 is: widened to an unsigned count it would ask every run for a
// flag array of that many entries.
void krel_pattern_pipeline_add_stage(krel_pipeline_handle pipeline, krel_stage_handle stage) {
  const krel::internal::capi::c_stage_function function{stage->function};
  if (stage->kind == krel_stage_cell::serial) {
    pipeline->pipeline.add_stage(krel::serial_stage(function));
  } else if (stage->kind == krel_stage_cell::parallel) {
    pipeline->pipeline.add_stage(krel::parallel_stage(stage->degree < 0 ? 0 : std::size_t(stage->degree), function));
  }
}

void krel_pattern_pipeline_enable_sliding_window(krel_pipeline_handle pipeline) {
  pipeline->pipeline.enable_sliding_window();
}

void krel_pattern_pipeline_set_split_serial_stage_work(krel_pipeline_handle pipeline, unsigned value) {
  pipeline->split_serial_stage_work.store(value, std::memory_order_relaxed);
}

int krel_pattern_pipeline_run(krel_pipeline_handle pipeline, void* data, unsigned count) {
  using krel::internal::pipeline_instance;
  krel::internal::pipeline_skeleton_base* const skeleton = pipeline->pipeline.get_skeleton();
  if (skeleton->stages.empty()) return 0;
  try {
    skeleton->launched.store(1, std::memory_order_release);
    // Held until the group is empty: the stage tasks hold no reference of their own.
    const krel::internal::krel_shared_ptr<pipeline_instance<>> run(new pipeline_instance<>(skeleton, data));
    run->split_serial_work = pipeline->split_serial_stage_work.load(std::memory_order_relaxed) != 0;
    const krel::internal::pipeline_launch_type type = skeleton->launch_type.load(std::memory_order_relaxed);
    run->check_launch_type(type, 733);
    run->launch(count, type);
    run->group->self()->wait_for();
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    // A canceled thread unwinds through here: that is no failure of the run to report.
    throw;
#endif
  } catch (...) {
    return 1;
  }
  return 0;
}

void krel_pattern_pipeline_context_cancel(krel_pipeline_context_handle context) {
  context->context->cancel_pipeline();
}

bool krel_pattern_pipeline_context_canceled(krel_pipeline_context_handle) { return krel_canceled(); }

void* krel_pattern_pipeline_context_get_data(krel_pipeline_context_handle context) {
  return krel::internal::capi::instance_of(context).data;
}

uint32_t krel_pattern_pipeline_context_get_iter_id(krel_pipeline_context_handle context) {
  return static_cast<std::uint32_t>(context->context->get_iteration() - 1);
}

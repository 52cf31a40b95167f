#pragma once

// What a running stage function sees of its pipeline, and the stages of a krel::pattern::pipeline<>
// (see <krel/pipeline.hh>).
//
//   krel::pattern::pipeline<> p;
//   p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& context) {
//     if (read_frame(context.get_iteration()) == end_of_input) context.stop_pipeline();
//   }));
//   p.add_stage(krel::parallel_stage(4, [&](krel::pipeline_context<>& context) {
//     filter_frame(context.get_iteration());   // up to 4 frames at once
//   }));
//
// A stage function runs once per iteration, numbered from 1; a serial stage sees its iterations in
// order, one at a time. The misuse exceptions of the context (krel::error_exception) must be caught
// inside the stage function: one that escapes it stops the process.

#include <krel/internal/util/cxx17.hh>

#include <krel/exception.hh>
#include <krel/internal/patterns/pipeline/pipelineskeleton.hh>
#include <krel/internal/util/export.hh>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace krel {

namespace internal {
class pipeline_instance_base;
class pipeline_stage_instance;
}  // namespace internal

class KREL_API pipeline_context_base {
 public:
  pipeline_context_base(std::size_t iteration, std::size_t limit, internal::pipeline_stage_instance* stage,
                        internal::pipeline_instance_base* instance) noexcept
      : m_iteration(iteration), m_limit(limit), m_stage(stage), m_instance(instance) {}
  pipeline_context_base(const pipeline_context_base&) = delete;
  pipeline_context_base& operator=(const pipeline_context_base&) = delete;
  virtual ~pipeline_context_base();

  std::size_t get_stage_id() const;
  // Whether the run was launched with an iteration count.
  bool has_iter_limit() const;
  // Only from the first stage of a run launched without iteration count: no iteration of the first
  // stage after this one starts, and the run ends once every stage has processed what iterations up
  // to this one feed. A second call on the same run does nothing.
  void stop_pipeline();
  // Cancels the run: stage work that has not started does not run, running stage functions are not
  // interrupted, and krel::launch reports the cancellation (krel::canceled_exception, or an
  // aggregate_exception of them).
  void cancel_pipeline();

  // The iteration being run, from 1.
  std::size_t get_iteration() const { return m_iteration; }
  // The stage's last iteration as it was when this one started; 0 while there is none.
  std::size_t get_limit() const { return m_limit; }
  internal::pipeline_stage_instance* get_stage() const { return m_stage; }
  internal::pipeline_instance_base* get_instance() const { return m_instance; }

 private:
  const std::size_t m_iteration;
  const std::size_t m_limit;
  internal::pipeline_stage_instance* const m_stage;
  internal::pipeline_instance_base* const m_instance;
};

template <typename = void>
class pipeline_context;

template <>
class pipeline_context<void> final : public pipeline_context_base {
 public:
  using pipeline_context_base::pipeline_context_base;
  ~pipeline_context() override = default;
};

// A stage to add to a pipeline: its function, called as function(krel::pipeline_context<>&), and
// its degree of concurrency.
template <typename F>
struct stage_description {
  F function;
  std::uint32_t kind;
  std::size_t degree;
};

namespace internal {

// What the stage makers take as a stage function, checked where it enters so that a wrong one is
// reported at the caller's line: the stage stores a copy of the function (and copies it when the
// stage is cloned) and calls it for every iteration as function(context). A stage of this kind has
// no output that a value could go to, so the function returns void.
template <typename F>
constexpr void check_stage_function() {
  using function = std::decay_t<F>;
  static_assert(std::is_constructible_v<function, F> && std::is_copy_constructible_v<function>,
                "krel: a stage function must be copyable");
  static_assert(std::is_invocable_v<function&, pipeline_context<>&>,
                "krel: a stage function must be callable as function(krel::pipeline_context<>&)");
  if constexpr (std::is_invocable_v<function&, pipeline_context<>&>) {
    static_assert(std::is_void_v<std::invoke_result_t<function&, pipeline_context<>&>>,
                  "krel: a stage function must return void: the stage has no output for what it returns");
  }
}

}  // namespace internal

// A stage that runs one iteration at a time, in order.
template <typename F>
stage_description<std::decay_t<F>> serial_stage(F&& function) {
  internal::check_stage_function<F>();
  return {std::forward<F>(function), internal::pipeline_stage_skeleton_base::serial, 1};
}

// A stage that runs up to `degree` iterations at once, completing them in any order.
template <typename F>
stage_description<std::decay_t<F>> parallel_stage(std::size_t degree, F&& function) {
  internal::check_stage_function<F>();
  if (degree == 0) {
    throw internal::api_assert_exception("degree of concurrency should be larger than 0.", "include/krel/pipelinedata",
                                         79, "parallel_stage");
  }
  return {std::forward<F>(function), internal::pipeline_stage_skeleton_base::parallel, degree};
}

namespace internal {

// The stage skeleton over a C++ stage function: no output buffer, no input type.
template <typename F>
class function_stage_skeleton final : public pipeline_stage_skeleton_base {
 public:
  explicit function_stage_skeleton(stage_description<F> description) : m_function(std::move(description.function)) {
    kind = description.kind;
    degree = description.degree;
  }
  ~function_stage_skeleton() override = default;

  void create_buffer(stage_buffer*& out, std::size_t, pipeline_launch_type) override { out = nullptr; }

  void execute_stage(std::size_t, std::size_t, stage_buffer*, std::size_t, stage_buffer*, std::size_t iteration,
                     std::size_t limit, pipeline_stage_instance* stage, pipeline_instance_base* instance,
                     pipeline_launch_type) override {
    pipeline_context<void> context(iteration, limit, stage, instance);
    m_function(context);
  }

  pipeline_stage_skeleton_base* clone() override { return new function_stage_skeleton(*this); }

  void release_function(pipeline_stage_skeleton_base*& p) override {
    delete p;
    p = nullptr;
  }

  std::size_t get_output_type_hash() override { return typeid(void).hash_code(); }
  std::size_t get_input_type_hash() override { return typeid(void).hash_code(); }

 private:
  function_stage_skeleton(const function_stage_skeleton&) = default;

  F m_function;
};

}  // namespace internal
}  // namespace krel

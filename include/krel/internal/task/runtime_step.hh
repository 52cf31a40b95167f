#pragma once

// Marks an object made inside a runtime step (under a lock, or between the steps of a transition),
// whose creation event must not let a callback's exception leave the step: the event then fires in
// the form that stops the process and names it.
//
//   task* trigger = make_cputask(within_runtime_step, task_attr::trigger_task, [] {});   // under a lock

namespace krel::internal {

struct within_runtime_step_t {
  explicit within_runtime_step_t() = default;
};
inline constexpr within_runtime_step_t within_runtime_step{};

}  // namespace krel::internal

#pragma once

#include <cstdint>

namespace krel::internal {

// The kind of worker a task may run on. No worker serves the signal processor or the GPU.
enum class task_domain : std::uint32_t {
  any_core = 0,
  big_cores = 1,
  little_cores = 2,
  zentrix = 3,
  gpu = 4,
};

}  // namespace krel::internal

#pragma once

// Core affinity of the workers as start-up, shut-down and task placement see it.

#include <cstdint>

namespace krel::internal::affinity {

enum class core_set : std::uint32_t { all = 0, big = 1, little = 2 };

struct settings {
  core_set cores;
  bool pin;
  std::uint32_t mode;  // 1: the other cluster's workers are paused
};

// The cluster that placement sends plain tasks to, and whether the choice is exclusive.
struct task_type {
  std::uint32_t domain;
  std::uint32_t mode;
};

void init();
void terminate();
void set(const settings& chosen);
task_type get_current_task_type();

}  // namespace krel::internal::affinity

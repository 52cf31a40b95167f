#pragma once

// The attribute word of a task, fixed when the task is made.
//
//   task_attrs word = task_attr::cpu_default;                    // 0x1800, an ordinary task
//   word = legacy::add_attr(word, task_attr_yield{});            // 0x1840, refused for conflicts

#include <krel/exception.hh>
#include <krel/internal/scheduler/task_domain.hh>

#include <cstdint>

namespace krel::internal {

namespace legacy {
using task_attrs = std::uint32_t;
}  // namespace legacy

namespace task_attr {
constexpr legacy::task_attrs long_running = 0x1;
constexpr legacy::task_attrs blocking = 0x2;        // runs on a blocking-pool thread
constexpr legacy::task_attrs anonymous = 0x4;       // nobody holds a handle: starts launched
constexpr legacy::task_attrs stub = 0x8;            // made by the runtime itself
constexpr legacy::task_attrs non_cancelable = 0x10;
constexpr legacy::task_attrs pfor = 0x20;
constexpr legacy::task_attrs yield = 0x40;          // routed to the shared queue
constexpr legacy::task_attrs gpu = 0x80;            // heap object; suits task domain 4 only
constexpr legacy::task_attrs trigger = 0x100;       // a group's trigger task
constexpr legacy::task_attrs inlined = 0x200;       // never run inline by a waiter
constexpr legacy::task_attrs zentrix = 0x400;       // heap object; suits task domain 3 only
constexpr legacy::task_attrs cpu = 0x800;           // suits task domains 0, 1 and 2
constexpr legacy::task_attrs cpu_reserved = 0x1000; // part of the default word; nothing tests it
constexpr legacy::task_attrs big = 0x2000;          // suits task domain 1 only
constexpr legacy::task_attrs little = 0x4000;       // suits task domain 2 only

constexpr legacy::task_attrs cpu_default = cpu | cpu_reserved;      // 0x1800
constexpr legacy::task_attrs runtime_stub = stub | non_cancelable;  // 0x18
constexpr legacy::task_attrs trigger_task = trigger | non_cancelable;  // 0x110
// Tasks that live on the general heap instead of the task allocator.
constexpr legacy::task_attrs heap_object = gpu | zentrix;
}  // namespace task_attr

struct task_attr_anonymous {};
struct task_attr_yield {};

namespace legacy {

// Adds the tag's attribute to the word; a combination that conflicts throws api_assert_exception
// "Conflicting task attributes" and leaves the word as it was.
template <typename Tag>
task_attrs add_attr(task_attrs word, Tag);

namespace attr_detail {
[[noreturn]] inline void refuse_conflict() {
  throw api_assert_exception("Conflicting task attributes", "include/krel/internal/legacy/attr", 103, "add_attr");
}
}  // namespace attr_detail

template <>
inline task_attrs add_attr<task_attr_anonymous>(task_attrs word, task_attr_anonymous) {
  if (word & task_attr::stub) attr_detail::refuse_conflict();
  return word | task_attr::anonymous;
}

template <>
inline task_attrs add_attr<task_attr_yield>(task_attrs word, task_attr_yield) {
  if (word & (task_attr::long_running | task_attr::blocking | task_attr::anonymous | task_attr::trigger))
    attr_detail::refuse_conflict();
  return word | task_attr::yield;
}

}  // namespace legacy

// Whether a task of the attribute word may run on a worker of the domain; the first matching rule
// decides: big, little, processor, GPU, signal processor, otherwise no domain at all.
constexpr bool suits_domain(legacy::task_attrs word, task_domain domain) {
  if (word & task_attr::big) return domain == task_domain::big_cores;
  if (word & task_attr::little) return domain == task_domain::little_cores;
  if (word & task_attr::cpu)
    return domain == task_domain::any_core || domain == task_domain::big_cores ||
           domain == task_domain::little_cores;
  if (word & task_attr::gpu) return domain == task_domain::gpu;
  if (word & task_attr::zentrix) return domain == task_domain::zentrix;
  return false;
}

}  // namespace krel::internal

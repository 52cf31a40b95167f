#pragma once

// A task whose body is a callable stored right after the task fields.
//
//   task* t = make_cputask(task_attr::cpu_default, [&sum] { ++sum; });   // unlaunched, one reference
//
// The body is destroyed by release_functor, which finishing (or disposing of an unfinished task)
// calls exactly once before the task itself is destroyed; the task's destructor leaves it alone.

#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/demangler.hh>
#include <krel/internal/util/strprintf.hh>

#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace krel::internal {

template <typename F, bool Flag>
struct task_type_info {
  using functor_type = F;
  static constexpr bool flag = Flag;
};

template <typename R>
class cputask_return_layer;

template <>
class cputask_return_layer<void> : public task {
 public:
  using task::task;
};

template <typename Signature>
class cputask_arg_layer;

template <>
class cputask_arg_layer<void()> : public cputask_return_layer<void> {
 public:
  using cputask_return_layer<void>::cputask_return_layer;

 protected:
  static constexpr const char* argument_list = "()";
};

template <typename TypeInfo>
class cputask final : public cputask_arg_layer<void()> {
 public:
  using body_type = std::decay_t<typename TypeInfo::functor_type>;

  template <typename Body>
  cputask(std::uint64_t state, group* g, legacy::task_attrs attributes, Body&& body)
      : cputask_arg_layer<void()>(state, g, attributes) {
    new (&m_body) body_type(std::forward<Body>(body));
  }
  template <typename Body>
  cputask(std::uint64_t state, group* g, legacy::task_attrs attributes, Body&& body, within_runtime_step_t step)
      : cputask_arg_layer<void()>(state, g, attributes, step) {
    new (&m_body) body_type(std::forward<Body>(body));
  }
  ~cputask() override {}

  const std::type_info* get_functor_type() const override { return &typeid(body_type); }

  std::string describe_body() const override {
    return strprintf("%s%s %s", "void", argument_list, demangler::do_work(typeid(body_type)).c_str());
  }

  bool execute_body(task_bundle_dispatch*) override {
    m_body();
    return true;
  }

  void release_functor() override { m_body.~body_type(); }

 private:
  union {
    body_type m_body;
  };
};

// Makes a task with the body: from the task allocator (a body aligned beyond 8 bytes takes its heap
// path; beyond 16 is refused), or from the general heap for GPU and signal-processor tasks. The
// trailing arguments after the body go to the constructor (within_runtime_step, or nothing).
template <typename F, typename... Step>
task* make_cputask_in(std::uint64_t state, legacy::task_attrs attributes, group* g, F&& body, Step... step) {
  using task_type = cputask<task_type_info<std::decay_t<F>, true>>;
  if (attributes & task_attr::heap_object) return new task_type(state, g, attributes, std::forward<F>(body), step...);
  void* memory = task_allocator::allocate_for<task_type>();
  try {
    return new (memory) task_type(state, g, attributes, std::forward<F>(body), step...);
  } catch (...) {
    task_allocator::deallocate(memory);
    throw;
  }
}

template <typename F>
task* make_cputask_with_state(std::uint64_t state, legacy::task_attrs attributes, F&& body, group* g = nullptr) {
  return make_cputask_in(state, attributes, g, std::forward<F>(body));
}

}  // namespace krel::internal

namespace krel::internal {

// The same with the creation layer's initial state: unlaunched with one reference, or launched
// with one reference for an anonymous task.
template <typename F>
task* make_cputask(legacy::task_attrs attributes, F&& body, group* g = nullptr) {
  const std::uint64_t state =
      attributes & task_attr::anonymous ? task_state::initial_anonymous : task_state::initial_unlaunched;
  return make_cputask_with_state(state, attributes, std::forward<F>(body), g);
}

// A task of the runtime's own making inside one of its steps (a trigger task under its group's
// lock, a finish-after task while a task runs): unlaunched, one reference, and a callback of its
// creation event that throws is a fatal stop.
template <typename F>
task* make_cputask(within_runtime_step_t step, legacy::task_attrs attributes, F&& body) {
  return make_cputask_in(task_state::initial_unlaunched, attributes, nullptr, std::forward<F>(body), step);
}

}  // namespace krel::internal

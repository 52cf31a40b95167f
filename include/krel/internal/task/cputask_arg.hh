#pragma once

// A task whose body takes one unsigned long, given after creation. The task is made unbound (state
// bit 56): it cannot be launched until bind() has stored the argument and cleared the bit.
//
//   task* t = make_cputask_taking_argument(task_attr::cpu_default, [](unsigned long n) { run(n); });
//   static_cast<cputask_arg_layer<void(unsigned long)>*>(t)->bind(100);
//   t->launch_legacy(nullptr, nullptr, true);

#include <krel/internal/task/cputask.hh>
#include <krel/internal/util/export.hh>

namespace krel::internal {

template <>
class KREL_API cputask_arg_layer<void(unsigned long)> : public cputask_return_layer<void> {
 public:
  using cputask_return_layer<void>::cputask_return_layer;

  // Stores the argument and clears the unbound bit in one step with the lock bit;
  // api_assert_exception when the task is bound or launched already.
  void bind(unsigned long argument);

 protected:
  static constexpr const char* argument_list = "(unsigned long)";

  // Written by bind under the task's lock bit, before the unbound bit is cleared; read by the body,
  // which runs only after a launch that saw the bit clear.
  unsigned long m_argument = 0;
};

template <typename TypeInfo>
class cputask_taking_argument final : public cputask_arg_layer<void(unsigned long)> {
 public:
  using body_type = std::decay_t<typename TypeInfo::functor_type>;

  template <typename Body>
  cputask_taking_argument(std::uint64_t state, group* g, legacy::task_attrs attributes, Body&& body)
      : cputask_arg_layer<void(unsigned long)>(state, g, attributes) {
    new (&m_body) body_type(std::forward<Body>(body));
  }
  ~cputask_taking_argument() override {}

  const std::type_info* get_functor_type() const override { return &typeid(body_type); }

  std::string describe_body() const override {
    return strprintf("%s%s %s", "void", argument_list, demangler::do_work(typeid(body_type)).c_str());
  }

  bool execute_body(task_bundle_dispatch*) override {
    m_body(m_argument);
    return true;
  }

  void release_functor() override { m_body.~body_type(); }

 private:
  union {
    body_type m_body;
  };
};

// An unlaunched, unbound task with one reference, from the task allocator.
template <typename F>
task* make_cputask_taking_argument(legacy::task_attrs attributes, F&& body) {
  using task_type = cputask_taking_argument<task_type_info<std::decay_t<F>, true>>;
  void* memory = task_allocator::allocate_for<task_type>();
  try {
    return new (memory) task_type(task_state::initial_unbound, nullptr, attributes, std::forward<F>(body));
  } catch (...) {
    task_allocator::deallocate(memory);
    throw;
  }
}

}  // namespace krel::internal

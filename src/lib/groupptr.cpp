/*
 * Creates groups, intersects them, and makes the current task's finish wait for a group. Both
 * finish_after() forms meet in one function, which checks the group, then the calling thread's
 * task, then the kind of that task.
 */
#include <krel/group.hh>

#include <krel/internal/task/task.hh>

namespace krel {

namespace {

void finish_after_impl(group* g) {
  constexpr const char* site_file = "src/lib/groupptr";
  constexpr const char* site_function = "finish_after_impl";
  if (g == nullptr) throw internal::api_assert_exception("null group_ptr", site_file, 21, site_function);
  internal::task* current = internal::current_task();
  if (current == nullptr) {
    throw api_exception("finish_after must be called from within a task", site_file, 24, site_function);
  }
  // A task with the pfor attribute runs loop iterations, so its finish does not belong to the
  // single iteration that calls.
  if (current->has_attribute(internal::task_attr::pfor)) {
    throw api_exception("finish_after cannot be called from within a pfor_each", site_file, 26, site_function);
  }
  current->finish_after(g->get_impl());
}

}  // namespace

group_ptr create_group() { return group_ptr(internal::group_factory::create_leaf()); }
group_ptr create_group(const char* name) { return group_ptr(internal::group_factory::create_named_leaf(name)); }
// The name is cut at the first null character, as it travels as a C string.
group_ptr create_group(const std::string& name) { return create_group(name.c_str()); }

group_ptr intersect(const group_ptr& a, const group_ptr& b) {
  // Tested here because a is dereferenced next; either one empty gives an empty result.
  if (!a || !b) return group_ptr();
  return a->intersect(b);
}

void finish_after(group* g) { finish_after_impl(g); }
void finish_after(const group_ptr& g) { finish_after_impl(g.get()); }

}  // namespace krel

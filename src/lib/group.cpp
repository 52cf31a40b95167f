// The public group handle: each member reads the internal group from the handle.

#include <krel/group.hh>

namespace krel {

void group::add(task<>* t) {
  // A null handle and a handle that holds no task are refused alike, before anything is joined.
  if (t == nullptr || t->get_impl() == nullptr) {
    throw internal::api_assert_exception("null task pointer.", "src/lib/group", 40, "add");
  }
  t->get_impl()->join_group(m_impl, true);
}

void group::cancel() { m_impl->cancel(); }
bool group::canceled() const { return m_impl->is_canceled(); }
void group::wait_for() { m_impl->wait(); }
std::string group::to_string() const { return m_impl->to_string(""); }
std::string group::get_name() const { return m_impl->get_name(); }
// Goes through the free function, which throws outside a task and inside a pfor_each.
void group::finish_after() { krel::finish_after(this); }

group_ptr group::intersect(group* other) {
  // Without a second group there is no intersection, and the caller gets an empty pointer instead
  // of an exception.
  if (other == nullptr) return group_ptr();
  return group_ptr(internal::group_misc::lattice::intersect(m_impl, other->get_impl()));
}

// An empty pointer arrives as null and so takes the same path.
group_ptr group::intersect(const group_ptr& other) { return intersect(other.get()); }

}  // namespace krel

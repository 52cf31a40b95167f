// Task objects: creation, references, destruction and text forms.

#include <krel/internal/task/task.hh>

#include <krel/events.hh>
#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/util/assert.hh>
#include <krel/internal/util/demangler.hh>
#include <krel/internal/util/strprintf.hh>
#include <krel/internal/util/tls.hh>

#include <cstddef>

namespace krel::internal {

task_internal::blocking_code_container_base::~blocking_code_container_base() = default;

// Stores g without raising its task counter; counting is a separate step, as in join_group. A
// callback exception leaves the constructor, so the task then does not come into being.
task::task(std::uint64_t state, group* g, legacy::task_attrs attributes)
    : m_state(state), m_group(g), m_self(this), m_attributes(attributes) {
  log::fire_event<krel::events::task_created>(this);
}

// The attributes choose the starting state: an anonymous task gets its own initial word, while any
// other starts from the unlaunched one.
task::task(group* g, legacy::task_attrs attributes)
    : task(attributes & task_attr::anonymous ? task_state::initial_anonymous : task_state::initial_unlaunched, g,
           attributes) {}

// The tag picks this form for tasks made inside a runtime step, where the creation event must not
// let a callback's exception out.
task::task(std::uint64_t state, group* g, legacy::task_attrs attributes, within_runtime_step_t)
    : m_state(state), m_group(g), m_self(this), m_attributes(attributes) {
  log::fire_event_noexcept<krel::events::task_created>(this);
}

task::~task() {
  // Fired first, so that a callback still finds the fields in place.
  log::fire_event_noexcept<krel::events::task_destroyed>(this);
  // This frees the vector, not the tasks that its pointers name.
  delete m_alternatives;
  m_exceptions.reset();
  if (m_finish_after) {
    // The finish-after record owns a reference to each listed group and one to its task, so they
    // are given back before the record goes.
    for (group* g : m_finish_after->groups) g->unref();
    if (m_finish_after->finish_after_task != nullptr) m_finish_after->finish_after_task->unref_noexcept();
    m_finish_after.reset();
  }
  if (m_task_storage != nullptr) destroy_task_storage();
}

// These versions pass nothing on and return null or empty values, so users of get_result and
// get_functor_type have to expect a null pointer.
void task::pass_result_to_successors(task_internal::successor_list&, void*) {}
const std::type_info* task::get_functor_type() const { return nullptr; }
std::string task::describe_body() const { return std::string(); }
void task::release_functor() {}
void* task::get_result() { return nullptr; }

std::size_t task::get_state_offset() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  return offsetof(task, m_state);
#pragma GCC diagnostic pop
}

// Every small task fits a block of the task allocator: the task fields take 104 bytes, which leaves
// 16 bytes for a body (two pointers: a callback and its argument, or a shared pointer).
static_assert(sizeof(task) == 104, "the task object is 104 bytes; a larger one sends every small task to the heap");

// The count goes up before the event, so if a callback throws, the caller already owns the new
// reference and has to drop it.
void task::ref() {
  const std::uint64_t before = m_state.fetch_add(1);
  log::fire_event<krel::events::task_reffed>(this, task_state::references(before) + 1);
}

// For places where an exception must not pass, such as under a mutex or in a destructor.
void task::ref_noexcept() {
  const std::uint64_t before = m_state.fetch_add(1);
  log::fire_event_noexcept<krel::events::task_reffed>(this, task_state::references(before) + 1);
}

namespace {
std::uint64_t drop_reference(task_state& state) {
  // The word from before the subtraction is returned so that callers judge by their own decrement:
  // of several threads dropping references at once, one sees a count of 1, and that one disposes
  // of the task.
  const std::uint64_t before = state.fetch_sub(1);
  KREL_ASSERT(task_state::references(before) > 0,
              "a task losing a reference had one; otherwise the predecessor count would be borrowed from");
  return before;
}
}  // namespace

void task::unref() {
  const std::uint64_t before = drop_reference(m_state);
  // With 3 references before, the event reports 2 and the call ends here; with 1 before, the code
  // below disposes of the task.
  if (task_state::references(before) != 1) {
    log::fire_event<krel::events::task_unreffed>(this, task_state::references(before) - 1);
    return;
  }
  // The last reference: the task is disposed of even when a callback throws, and the exception
  // then leaves after it.
  std::exception_ptr callback_error;
  try {
    log::fire_event<krel::events::task_unreffed>(this, 0u);
  } catch (...) {
    callback_error = std::current_exception();
  }
  dispose_after_last_reference(before);
  if (callback_error) std::rethrow_exception(callback_error);
}

void task::unref_noexcept() {
  const std::uint64_t before = drop_reference(m_state);
  log::fire_event_noexcept<krel::events::task_unreffed>(this, task_state::references(before) - 1);
  if (task_state::references(before) == 1) dispose_after_last_reference(before);
}

void task::dispose_after_last_reference(std::uint64_t before) {
  // The last reference can go before the task has finished, for example when it was never
  // launched. It then has to be finished first, and since the cache holds no reference, the flag
  // tells whether the task may still be listed there.
  if (!task_state::is_finished(before)) {
    finish_orphan_task((before & task_state::in_cache) != 0);
  } else {
    destroy();
  }
}

void task::destroy() {
  // The attribute is read while the object is alive and must match how its memory was obtained.
  // The other branch runs the destructor by hand and returns the block to the task allocator.
  // Neither leaves an object to touch.
  if (has_attribute(task_attr::heap_object)) {
    delete this;
    return;
  }
  this->~task();
  task_allocator::deallocate(this);
}

void task::destroy_task_storage() { storage_map::destroy_storage(m_task_storage); }

task* task::get_suitable_alternative(task_domain domain) const {
  // The first match in list order wins, and the task itself is not considered. The list is
  // dereferenced unchecked, so has_alternatives must hold before the call.
  for (task* alternative : *m_alternatives)
    if (alternative->suits(domain)) return alternative;
  return nullptr;
}

// The group field and the successor list change under the lock bit, and a finish frees the list's
// buckets: the text is read under it, showing the state word as it was before locking.
std::string task::to_string() {
  const std::uint64_t word = m_state.lock();
  const std::lock_guard<task_state> hold(m_state, std::adopt_lock);
  return describe_locked(word);
}

// The caller must hold the lock bit, which to_string takes itself. The word is passed in so that
// the text can show the state from before that lock, with LOCKD at 0 unless it was set already.
std::string task::describe_locked(std::uint64_t word) {
  auto flag = [this](legacy::task_attrs bit) { return has_attribute(bit) ? 1 : 0; };
  std::string text = strprintf("\nTask %p: ", static_cast<void*>(this));
  text += strprintf("\nbody: %s", describe_body().c_str());
  text += "\nstate: " + task_internal::state_snapshot{word}.to_string();
  text += strprintf("\nAnonymous: %d", flag(task_attr::anonymous));
  text += strprintf("\nBlocking: %d", flag(task_attr::blocking));
  text += strprintf("\nLong running: %d", flag(task_attr::long_running));
  text += strprintf("\nStub: %d", flag(task_attr::stub));
  text += strprintf("\nTrigger: %d", flag(task_attr::trigger));
  text += strprintf("\nCancelable: %d", is_cancelable() ? 1 : 0);
  text += strprintf("\nYield: %d", flag(task_attr::yield));
  text += strprintf("\nGPU: %d", flag(task_attr::gpu));
  text += strprintf("\ngroup: %p", static_cast<void*>(get_group()));
  text += "\nSuccessors:" + m_successors.to_string();
  return text;
}

// Gives what current_task_scope has stored for this thread, so during a nested inline execution it
// is the inner task.
task* current_task() { return tls::get_info()->current_task; }

bool task_internal::release_manager::debug_is_ok_to_release(task* t) {
  // The loaded value is dropped and the answer is true in any case, but t is dereferenced and so
  // must point to a live task.
  static_cast<void>(t->state().load());
  return true;
}

namespace task_internal {

std::string state_snapshot::to_string() const {
  std::string text;
  text.reserve(160);
  for (int bit = 63; bit >= 0; --bit) {
    text += strprintf("%d", static_cast<int>((word >> bit) & 1));
    // The digits run from bit 63 down, with a space after bits 56, 32 and 0, which gives groups of
    // 8, 24 and 32 digits.
    if (bit == 56 || bit == 32 || bit == 0) text += " ";
  }
  auto bit = [this](std::uint64_t mask) { return (word & mask) != 0 ? 1 : 0; };
  text += strprintf("<CNCLD: %d ", bit(task_state::canceled));
  text += strprintf("CMPLT: %d ", bit(task_state::completed));
  text += strprintf("RUNNG: %d ", bit(task_state::running));
  text += strprintf("UNLCH: %d ", bit(task_state::unlaunched));
  text += strprintf("CNCLR: %d ", bit(task_state::cancel_requested));
  text += strprintf("INUT$: %d ", bit(task_state::in_cache));
  text += strprintf("LOCKD: %d ", bit(task_state::locked));
  text += strprintf("UNBOUND: %d ", bit(task_state::unbound));
  // Predecessors and references are counts and are printed as numbers, while the flags before them
  // are reduced to 0 or 1.
  text += strprintf("PREDS: %d ", static_cast<int>(task_state::predecessors(word)));
  text += strprintf("REFS: %d> ", static_cast<int>(task_state::references(word)));
  return text;
}

// Accepts null, which makes it usable in error messages. For a real task it waits for the lock
// bit, so the caller must not hold that.
std::string state::get_task_description(task* t) { return t == nullptr ? std::string("null task*") : t->to_string(); }

}  // namespace task_internal
}  // namespace krel::internal

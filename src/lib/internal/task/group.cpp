// Groups: leaves with their ids and slots, references, counting with the trigger task, waiting and
// cancellation.

#include <krel/internal/task/group.hh>

#include <krel/events.hh>
#include <krel/internal/memalloc/alignedmalloc.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/dense_bitmap.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/internal/util/never_destroyed.hh>

#include "lib/internal/task/unlaunched_task_cache.hh"

#include <algorithm>
#include <cstring>
#include <new>

namespace krel::internal {

namespace group_misc {
struct id_generator {
  // Leaf ids; a late release at exit still gives its id back, so the set is never destroyed.
  static never_destroyed<concurrent_dense_bitmap> s_bmp;
};
never_destroyed<concurrent_dense_bitmap> id_generator::s_bmp;
}  // namespace group_misc

namespace {

constexpr std::uint64_t slot_count = 32;
constexpr std::size_t slot_size = (sizeof(named_leaf) + 127) / 128 * 128;

// The leaves with ids below 32 live in these slots, obtained at load. An id, and with it its slot,
// belongs to one leaf at a time. The block stays until the process ends: a leaf still referenced at
// exit lives in it.
struct leaf_slots {
  leaf_slots() : block(krel_aligned_malloc(128, slot_size * slot_count)) {
    if (block == nullptr) throw std::bad_alloc();
  }
  void* slot(std::uint64_t id) const { return static_cast<char*>(block) + id * slot_size; }
  void* block;
};
const leaf_slots g_leaf_slots;

template <typename Leaf, typename... Arguments>
group* build_leaf(Arguments... arguments) {
  const std::uint64_t id = group_misc::id_generator::s_bmp.value.set_first();
  try {
    if (id < slot_count) return new (g_leaf_slots.slot(id)) Leaf(id, arguments...);
    return new Leaf(id, arguments...);
  } catch (...) {
    group_misc::id_generator::s_bmp.value.reset(id);
    throw;
  }
}

}  // namespace

void group_refcount_logger::reffed(group* g, std::uint32_t count) {
  log::fire_event<krel::events::group_reffed>(g, count);
}

void group_refcount_logger::unreffed(group* g, std::uint32_t count) {
  log::fire_event_noexcept<krel::events::group_unreffed>(g, count);
}

void group_release_manager::release(group* g) {
  const std::uint64_t state = g->m_state.load();
  const std::uint64_t id = state & group::id_mask;
  if ((state & group::leaf_bit) && !(state & group::pfor_bit)) {
    // The id goes back only once its slot is free again.
    if (id < slot_count) {
      g->~group();
    } else {
      delete g;
    }
    group_misc::id_generator::s_bmp.value.reset(id);
    return;
  }
  delete g;
}

group::group(std::uint64_t id, std::uint64_t kind_bits) : m_self(this), m_state(id | kind_bits) {
  log::fire_event<krel::events::group_created>(this);
}

group::~group() {
  log::fire_event_noexcept<krel::events::group_destroyed>(this);
  if (const std::uint32_t remaining = get_ref_count(); remaining != 0) {
    KREL_INFO_AT("include/krel/internal/task/group", 301, "%d %s", static_cast<int>(remaining),
                 to_string("").c_str());
    krel_breakpoint();
  }
  m_exceptions.reset();
  if (m_trigger_task != nullptr) m_trigger_task->unref();
}

std::string group::get_name() const { return std::string(); }

leaf::leaf(std::uint64_t id) : group(id, leaf_bit) {}
leaf::~leaf() = default;

named_leaf::named_leaf(std::uint64_t id, const char* name) : leaf(id), m_name(name) {}
named_leaf::~named_leaf() = default;
std::string named_leaf::get_name() const { return m_name; }

group* group_factory::create_leaf() { return build_leaf<leaf>(); }
group* group_factory::create_named_leaf(const char* name) { return build_leaf<named_leaf>(name); }

void group::lock() {
  std::uint64_t word = m_state.load();
  for (;;) {
    if (word & lock_bit) {
      word = m_state.load();
      continue;
    }
    if (m_state.compare_exchange_weak(word, word | lock_bit)) return;
  }
}

// A read-modify-write, so that a canceled bit set meanwhile survives.
void group::unlock() { m_state.fetch_and(~lock_bit); }

void group::add_exception(const std::exception_ptr& error) {
  lock();
  try {
    if (!m_exceptions) m_exceptions = std::make_unique<exception_state>();
    m_exceptions->add(error);
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
}

void group::add_exceptions_of(const std::unique_ptr<exception_state>& from) {
  lock();
  try {
    if (!m_exceptions) m_exceptions = std::make_unique<exception_state>();
    m_exceptions->propagate(from);
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
}

// The thread that moves the counter from zero takes the group's self-reference; the one that
// moves it back drops it. The acquire-release orders every task's work before the zero handling.
void group::inc_task_counter() {
  if (m_task_counter.fetch_add(1, std::memory_order_acq_rel) == 0) ref();
}

void group::dec_task_counter(group_misc::lattice_lock_policy) {
  if (m_task_counter.fetch_sub(1, std::memory_order_acq_rel) == 1) handle_zero();
}

void group::handle_zero() {
  lock();
  if (m_task_counter.load(std::memory_order_acquire) != 0) {
    // A task joined meanwhile and took a new self-reference.
    unlock();
    unref();
    return;
  }
  task* trigger = std::exchange(m_trigger_task, nullptr);
  unlock();
  if (trigger != nullptr) {
    const bool canceled = is_canceled();
    log::fire_event_noexcept<krel::events::trigger_task_scheduled>(trigger);
    trigger->finish(canceled, nullptr, true, false);
    trigger->unref();
  }
  unref();
}

krel_shared_ptr<task> group::ensure_trigger_task_unless_empty(task* successor) {
  lock();
  krel_shared_ptr<task> trigger;
  try {
    if (m_task_counter.load(std::memory_order_acquire) == 0) {
      unlock();
      return trigger;
    }
    if (m_trigger_task == nullptr) m_trigger_task = make_cputask(task_attr::trigger_task, [] {});
    trigger = krel_shared_ptr<task>(m_trigger_task);
    if (successor != nullptr) task::add_control_dependency(m_trigger_task, successor);
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
  return trigger;
}

void group::rethrow_collected_exceptions() {
  lock();
  try {
    if (m_exceptions) m_exceptions->rethrow();
  } catch (...) {
    unlock();
    throw;
  }
  const bool none = !m_exceptions || m_exceptions->size() == 0;
  unlock();
  if (!none) {
    KREL_UNREACHABLE_AT("include/krel/internal/task/group", 219, "check_and_handle_exceptions",
                        "exception should have been thrown");
  }
}

void group::wait() {
  krel_shared_ptr<task> trigger = ensure_trigger_task_unless_empty(nullptr);
  if (trigger) {
    trigger->wait();
    log::fire_event<krel::events::group_wait_returned>(this);
    trigger.reset();
  }
  rethrow_collected_exceptions();
}

void group::cancel() {
  if (m_state.load() & canceled_bit) return;
  if (m_state.fetch_or(canceled_bit) & canceled_bit) return;
  unlaunched_task_cache::cancel_tasks_from_group(this);
  cancel_blocking_tasks(this);
  log::fire_event<krel::events::group_canceled>(this, true);
}

bool group::is_canceled() {
  if (m_state.load() & canceled_bit) return true;
  task* parent = m_parent_task;
  if (parent == nullptr || !parent->is_cancelable()) return false;
  const std::uint64_t word = parent->state().lock();
  bool canceled = (word & (task_state::canceled | task_state::cancel_requested)) != 0;
  try {
    if (!canceled) {
      if (group* above = parent->get_group()) canceled = above->is_canceled();
    }
  } catch (...) {
    parent->state().unlock();
    throw;
  }
  parent->state().unlock();
  return canceled;
}

std::string group::to_string(const std::string& prefix) const {
  const std::uint64_t tasks = m_task_counter.load(std::memory_order_acquire);
  const std::uint64_t state = m_state.load();
  std::string text = "<name: " + get_name() + ", bitmap: NOT IN LATTICE YET";
  text += ", ref_count: " + std::to_string(get_ref_count());
  text += ", tasks: " + std::to_string(tasks);
  text += std::string(", canceled: ") + (const_cast<group*>(this)->is_canceled() ? "true" : "false");
  text += "> :" + prefix + "type:" + ((state & leaf_bit) ? "leaf" : "meet");
  if (state & pfor_bit) text += "-pfor";
  return text;
}

}  // namespace krel::internal

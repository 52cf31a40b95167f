// Groups: leaves with their ids and slots, references, counting with the trigger task, waiting and
// cancellation.

#include <krel/internal/task/group.hh>

#include <krel/events.hh>
#include <krel/internal/memalloc/alignedmalloc.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/dense_bitmap.hh>
#include <krel/internal/util/assert.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/internal/util/never_destroyed.hh>
#include <krel/internal/util/throw.hh>

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/task/unlaunched_task_cache.hh"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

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

// The leaves with larger ids, up to a bound, live in slots too, in blocks of one chunk of the id set
// each (128 ids), in place of the general heap: each worker takes its ids from a chunk of its own,
// so its groups come and go in memory of its own, with neither allocation nor release per group. A
// block is made with the first leaf whose id lies in it and stays, like the fixed slots, until the
// process ends; untouched pages of it cost nothing. Whether a leaf lives in a slot depends on its
// id alone, so its release always finds the memory that its creation used.
class leaf_slot_blocks {
 public:
  static constexpr std::uint64_t ids_per_block = concurrent_dense_bitmap::bits_per_chunk;
  static constexpr std::uint64_t block_count = 64;

  static bool covers(std::uint64_t id) { return id >= slot_count && id < ids_per_block * block_count; }

  // The slot of a leaf being created with this id; throws std::bad_alloc when its block cannot be
  // made.
  void* slot_for_new(std::uint64_t id) {
    std::atomic<void*>& holder = m_blocks[id / ids_per_block];
    // Acquire: a block another thread made is seen as it made it.
    void* block = holder.load(std::memory_order_acquire);
    if (block == nullptr) {
      void* made = krel_aligned_malloc(128, slot_size * ids_per_block);
      if (made == nullptr) throw std::bad_alloc();
      if (holder.compare_exchange_strong(block, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        block = made;
      } else {
        krel_aligned_free(made);
      }
    }
    return slot_in(block, id);
  }

  // The slot of a leaf being released; its creation made the block.
  void* slot_of(std::uint64_t id) const {
    return slot_in(m_blocks[id / ids_per_block].load(std::memory_order_acquire), id);
  }

 private:
  static void* slot_in(void* block, std::uint64_t id) {
    return static_cast<char*>(block) + (id % ids_per_block) * slot_size;
  }

  // Written once each, by the creation that makes the block; constant-initialised.
  std::atomic<void*> m_blocks[block_count] = {};
};
leaf_slot_blocks g_leaf_slot_blocks;

// Where the calling thread looks first for a free leaf id. A worker looks in a chunk of the id set
// of its own, the one its device thread's id names (the first worker's is the chunk of the ids
// that have slots): workers that create and release groups at once then write cache lines of their
// own instead of all contending for the first. A worker's device thread stays on its OS thread,
// so the chunk is found once per thread. Every other thread looks from the start, as the set does.
struct id_home {
  static constexpr std::size_t chunks = 64;
  concurrent_dense_bitmap::chunk* chunk = nullptr;
  std::size_t number = 0;
};
thread_local id_home t_id_home;

std::uint64_t take_leaf_id() {
  concurrent_dense_bitmap& ids = group_misc::id_generator::s_bmp.value;
  id_home& home = t_id_home;
  if (home.chunk == nullptr) {
    const task* running = current_task();
    const scheduler* worker = running != nullptr ? running->owner() : nullptr;
    if (worker == nullptr) return ids.set_first();
    home.number = worker->get_device_thread()->get_id() % id_home::chunks;
    home.chunk = &ids.home_chunk(home.number);
  }
  return ids.set_first(*home.chunk, home.number);
}

template <typename Leaf, typename... Arguments>
group* build_leaf(Arguments... arguments) {
  const std::uint64_t id = take_leaf_id();
  try {
    if (id < slot_count) return new (g_leaf_slots.slot(id)) Leaf(id, arguments...);
    if (leaf_slot_blocks::covers(id)) return new (g_leaf_slot_blocks.slot_for_new(id)) Leaf(id, arguments...);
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

void group_refcount_logger::reffed_noexcept(group* g, std::uint32_t count) noexcept {
  log::fire_event_noexcept<krel::events::group_reffed>(g, count);
}

void group_refcount_logger::unreffed(group* g, std::uint32_t count) {
  log::fire_event_noexcept<krel::events::group_unreffed>(g, count);
}

// A leaf in a slot is destroyed in place, any other group with its memory. Even a leaf with the pfor
// bit, which keeps its id, may live in a slot: it is released by the rule of its memory.
void group_release_manager::release(group* g) {
  const std::uint64_t state = g->m_state.load();
  const std::uint64_t id = state & group::id_mask;
  if (!(state & group::leaf_bit)) {
    delete g;
    return;
  }
  if (id < slot_count || leaf_slot_blocks::covers(id)) {
    g->~group();
  } else {
    delete g;
  }
  // The id goes back only once its slot is free again.
  if (!(state & group::pfor_bit)) group_misc::id_generator::s_bmp.value.reset(id);
}

void group::unref() {
  if (!is_leaf()) {
    group_misc::lattice::unref_meet(static_cast<meet*>(this));
    return;
  }
  ref_counted_object::unref();
}

bool group::lies_below(const group* above) const {
  const group_misc::lattice_node* mine = lattice_node();
  const group_misc::lattice_node* theirs = above->lattice_node();
  return mine != nullptr && theirs != nullptr && mine->signature.subset(theirs->signature);
}

group_misc::lattice_node* group::ensure_leaf_node() {
  group_misc::lattice_node* node = lattice_node();
  if (node == nullptr) {
    node = new group_misc::lattice_node_leaf(get_id());
    m_lattice_node.store(node, std::memory_order_release);
  }
  return node;
}

group::group(std::uint64_t id, std::uint64_t kind_bits) : m_self(this), m_state(id | kind_bits) {
  log::fire_event<krel::events::group_created>(this);
}

group::group(std::uint64_t id, std::uint64_t kind_bits, within_runtime_step_t) : m_self(this), m_state(id | kind_bits) {
  log::fire_event_noexcept<krel::events::group_created>(this);
}

group::~group() {
  log::fire_event_noexcept<krel::events::group_destroyed>(this);
  if (const std::uint32_t remaining = get_ref_count(); remaining != 0) {
    KREL_INFO_AT("include/krel/internal/task/group", 301, "%d %s", static_cast<int>(remaining),
                 to_string("").c_str());
    krel_breakpoint();
  }
  // A meet's node is part of the meet, torn down before this.
  if (is_leaf()) delete m_lattice_node.load(std::memory_order_relaxed);
  m_exceptions.reset();
  if (m_trigger_task != nullptr) m_trigger_task->unref_noexcept();
}

std::string group::get_name() const { return std::string(); }

leaf::leaf(std::uint64_t id) : group(id, leaf_bit) {}
leaf::~leaf() = default;

named_leaf::named_leaf(std::uint64_t id, const char* name) : leaf(id), m_name(name) {}
named_leaf::~named_leaf() = default;
std::string named_leaf::get_name() const { return m_name; }

meet::meet(sparse_bitmap signature, group_misc::meet_db* registry)
    : group(0, 0, within_runtime_step), m_node(std::move(signature), registry) {
  m_lattice_node.store(&m_node, std::memory_order_release);
}

// Unlinked from the lattice already, under its mutex, when its last reference went. The node goes
// before the group part, whose destructor must not find it any more.
meet::~meet() { m_lattice_node.store(nullptr, std::memory_order_relaxed); }

group* group_factory::create_leaf() { return build_leaf<leaf>(); }
group* group_factory::create_named_leaf(const char* name) {
  return name != nullptr ? build_leaf<named_leaf>(name) : create_leaf();
}

void group::add_exception(const std::exception_ptr& error) {
  const std::lock_guard<group> hold(*this);
  if (!m_exceptions) m_exceptions = std::make_unique<exception_state>();
  m_exceptions->add(error);
}

void group::add_exceptions_of(const std::unique_ptr<exception_state>& from) {
  const std::lock_guard<group> hold(*this);
  if (!m_exceptions) m_exceptions = std::make_unique<exception_state>();
  m_exceptions->propagate(from);
}

void group::add_exception_or_drop(const std::exception_ptr& error, const task* from) noexcept {
  try {
    add_exception(error);
  } catch (const std::bad_alloc&) {
    if (from != nullptr) {
      KREL_INFO("Out of memory: the outcome of task %p does not reach group %p", static_cast<const void*>(from),
                static_cast<void*>(self()));
    } else {
      KREL_INFO("Out of memory: the outcome of a finished task does not reach group %p", static_cast<void*>(self()));
    }
  }
}

void group::add_exceptions_or_drop(const std::unique_ptr<exception_state>& exceptions, const task* from) noexcept {
  try {
    add_exceptions_of(exceptions);
  } catch (const std::bad_alloc&) {
    KREL_INFO("Out of memory: the exceptions of task %p do not reach group %p", static_cast<const void*>(from),
              static_cast<void*>(self()));
  }
}

// The thread that moves the counter from zero takes the group's self-reference; the one that
// moves it back drops it. The acquire-release orders every task's work before the zero handling.
// The self-references are taken inside the joining step, under the joining task's lock bit or
// the lattice mutex: their events cannot let an exception pass.
void group::inc_task_counter() {
  if (!is_leaf()) {
    inc_task_counter_meet(group_misc::lattice_lock_policy::take_lock);
    return;
  }
  if (m_task_counter.fetch_add(1, std::memory_order_acq_rel) == 0) ref_noexcept();
}

void group::dec_task_counter(group_misc::lattice_lock_policy policy) {
  if (!is_leaf()) {
    dec_task_counter_meet(policy);
    return;
  }
  if (m_task_counter.fetch_sub(1, std::memory_order_acq_rel) == 1) handle_zero();
}

// A meet's moves through zero happen under the lattice mutex and are carried to every group above;
// other changes are one compare-and-swap. A failed compare-and-swap starts over from a fresh read,
// since the value found may call for the other path.
void group::inc_task_counter_meet(group_misc::lattice_lock_policy policy) {
  for (;;) {
    std::uint64_t count = m_task_counter.load(std::memory_order_acquire);
    if (count != 0) {
      if (m_task_counter.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return;
      continue;
    }
    std::optional<group_misc::lattice_lock> lock;
    if (policy == group_misc::lattice_lock_policy::take_lock) lock.emplace();
    std::uint64_t idle = 0;
    if (!m_task_counter.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) continue;
    meet_became_busy();
    return;
  }
}

void group::dec_task_counter_meet(group_misc::lattice_lock_policy policy) {
  for (;;) {
    std::uint64_t count = m_task_counter.load(std::memory_order_acquire);
    KREL_ASSERT(count > 0, "a task leaving a meet was counted in it");
    if (count == 1 && policy == group_misc::lattice_lock_policy::take_lock) {
      group_misc::lattice_lock lock;
      std::uint64_t last = 1;
      if (!m_task_counter.compare_exchange_strong(last, 0, std::memory_order_acq_rel)) continue;
      meet_became_empty();
      return;
    }
    if (!m_task_counter.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) continue;
    if (count == 1) meet_became_empty();
    return;
  }
}

void group::meet_became_busy() {
  ref_noexcept();
  group_misc::lattice_node* node = lattice_node();
  node->has_tasks.store(true, std::memory_order_relaxed);
  for (group* parent : node->parents) {
    if (parent->is_leaf()) {
      if (parent->m_task_counter.fetch_add(1, std::memory_order_acq_rel) == 0) parent->ref_noexcept();
    } else {
      parent->inc_task_counter_meet(group_misc::lattice_lock_policy::lock_held);
    }
  }
}

// The groups above are brought up to date, and their trigger tasks finished, before this meet's.
void group::meet_became_empty() {
  group_misc::lattice_node* node = lattice_node();
  node->has_tasks.store(false, std::memory_order_relaxed);
  for (group* parent : node->parents) parent->dec_task_counter(group_misc::lattice_lock_policy::lock_held);
  handle_zero();
}

void group::propagate_task_migration(group* from, std::uint64_t& reached) {
  if (m_task_counter.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  ref_noexcept();
  if (is_leaf()) return;
  group_misc::lattice_node* node = lattice_node();
  node->has_tasks.store(true, std::memory_order_relaxed);
  for (group* parent : node->parents) {
    if (parent == from) {
      ++reached;
    } else {
      parent->propagate_task_migration(from, reached);
    }
  }
}

void group::mark_canceled() {
  if (m_state.load() & canceled_bit) return;
  if (m_state.fetch_or(canceled_bit) & canceled_bit) return;
  if (group_misc::lattice_node* node = lattice_node())
    for (group* child : node->children) child->mark_canceled();
}

// Runs inside the leaving step of the last task, for a meet under the lattice mutex.
void group::handle_zero() {
  task* trigger;
  {
    const std::lock_guard<group> hold(*this);
    // A task may have joined meanwhile and taken a new self-reference: then the trigger stays.
    if (m_task_counter.load(std::memory_order_acquire) == 0) {
      trigger = std::exchange(m_trigger_task, nullptr);
      // Release: a waiter that reads the new count finds the group's exceptions.
      m_times_emptied.store(m_times_emptied.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    } else {
      trigger = nullptr;
    }
  }
  if (trigger != nullptr) {
    const bool canceled = is_canceled();
    log::fire_event_noexcept<krel::events::trigger_task_scheduled>(trigger);
    trigger->finish(canceled, nullptr, true, false);
    trigger->unref_noexcept();
  }
  unref();
}

// The trigger task is made, and the caller's reference taken, under the group lock.
krel_shared_ptr<task> group::trigger_task_locked() {
  if (m_trigger_task == nullptr) m_trigger_task = make_cputask(within_runtime_step, task_attr::trigger_task, [] {});
  m_trigger_task->ref_noexcept();
  return krel_shared_ptr<task>::adopt(m_trigger_task);
}

krel_shared_ptr<task> group::ensure_trigger_task_unless_empty(task* successor) {
  const std::lock_guard<group> hold(*this);
  krel_shared_ptr<task> trigger;
  if (m_task_counter.load(std::memory_order_acquire) == 0) return trigger;
  trigger = trigger_task_locked();
  if (successor != nullptr) {
    try {
      task::add_control_dependency(m_trigger_task, successor);
    } catch (...) {
      trigger.release()->unref_noexcept();
      throw;
    }
  }
  return trigger;
}

std::unique_ptr<exception_state> group::copy_collected_exceptions() {
  const std::lock_guard<group> hold(*this);
  if (!m_exceptions || m_exceptions->size() == 0) return nullptr;
  auto copy = std::make_unique<exception_state>();
  copy->propagate(m_exceptions);
  return copy;
}

void group::rethrow_collected_exceptions() {
  bool none;
  {
    const std::lock_guard<group> hold(*this);
    if (m_exceptions) m_exceptions->rethrow();
    none = !m_exceptions || m_exceptions->size() == 0;
  }
  if (!none) {
    KREL_UNREACHABLE_AT("include/krel/internal/task/group", 219, "check_and_handle_exceptions",
                        "exception should have been thrown");
  }
}

// A task that belongs to the group, or to a group below it, keeps the group from becoming empty
// until it finishes: it may not wait for it.
void group::wait() {
  task* const caller = current_task();
  if (caller != nullptr) {
    if (group* own = caller->get_group(); own != nullptr && (own == this || own->lies_below(this))) {
      KREL_THROW(api_exception, "Task %p cannot wait for group %p, to which it belongs", static_cast<void*>(caller),
                 static_cast<void*>(self()));
    }
  }
  krel_shared_ptr<task> trigger = trigger_for_wait(caller);
  if (trigger) {
    wait_for_trigger(*trigger, caller);
    log::fire_event<krel::events::group_wait_returned>(this);
    trigger.reset();
  }
  rethrow_collected_exceptions();
}

void group::cancel() {
  if (m_state.load() & canceled_bit) return;
  if (m_state.fetch_or(canceled_bit) & canceled_bit) return;
  if (group_misc::lattice_node* node = lattice_node(); node != nullptr) {
    group_misc::lattice_lock lock;
    for (group* child : node->children) child->mark_canceled();
  }
  unlaunched_task_cache::cancel_tasks_from_group(this);
  cancel_blocking_tasks(this);
  log::fire_event<krel::events::group_canceled>(this, true);
}

bool group::parent_task_canceled() {
  task* parent = m_parent_task;
  if (!parent->is_cancelable()) return false;
  const std::uint64_t word = parent->state().lock();
  const std::lock_guard<task_state> hold(parent->state(), std::adopt_lock);
  if (word & (task_state::canceled | task_state::cancel_requested)) return true;
  group* above = parent->get_group();
  return above != nullptr && above->is_canceled();
}

std::string group::to_string(const std::string& prefix) const {
  const std::uint64_t tasks = m_task_counter.load(std::memory_order_acquire);
  const std::uint64_t state = m_state.load();
  const group_misc::lattice_node* node = lattice_node();
  std::string text = "<name: " + get_name() + ", bitmap: " + (node != nullptr ? node->signature.to_string() : "NOT IN LATTICE YET");
  text += ", ref_count: " + std::to_string(get_ref_count());
  text += ", tasks: " + std::to_string(tasks);
  text += std::string(", canceled: ") + (const_cast<group*>(this)->is_canceled() ? "true" : "false");
  text += "> :" + prefix + "type:" + ((state & leaf_bit) ? "leaf" : "meet");
  if (state & pfor_bit) text += "-pfor";
  if (node != nullptr) {
    // The lists change, and their entries are freed, under the lattice mutex: they are counted
    // under it (the calling thread may hold it already).
    std::ptrdiff_t children, parents;
    {
      const group_misc::lattice_lock lock;
      children = std::distance(node->children.begin(), node->children.end());
      parents = std::distance(node->parents.begin(), node->parents.end());
    }
    text += ", order: " + std::to_string(node->order);
    text += std::string(", has_tasks_flag: ") + (node->has_tasks.load(std::memory_order_relaxed) ? "1" : "0");
    text += ", children: " + std::to_string(children);
    text += ", parents: " + std::to_string(parents);
  }
  return text;
}

}  // namespace krel::internal

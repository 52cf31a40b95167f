// The lattice of intersected groups: nodes, the registries of meets, the creation and placement of
// meets between their suprema and infima, and their teardown.

#include <krel/internal/task/group.hh>
#include <krel/internal/task/group_misc.hh>

#include <krel/events.hh>
#include <krel/internal/util/strprintf.hh>

#include <algorithm>
#include <iterator>
#include <vector>

namespace krel::internal::group_misc {

std::mutex lattice::s_mutex;

namespace {

// How often the calling thread holds the lattice lock (it may nest), and the meets whose last
// reference went meanwhile: they are destroyed once the mutex is released.
thread_local int t_lock_depth = 0;
thread_local std::vector<meet*> t_doomed;

lattice_node* node_of(const group* g) { return g->lattice_node(); }

std::uint64_t registry_id(const group* g) { return node_of(g)->registry->owner_id; }

}  // namespace

lattice_node::lattice_node(sparse_bitmap signature_, meet_db* registry_)
    : signature(std::move(signature_)), order(signature.popcount()), registry(registry_) {}

// The parents' references are dropped here, after the meet left the lattice under the mutex; a
// parent meet released by this takes the mutex itself.
lattice_node::~lattice_node() {
  children.clear();
  std::forward_list<group*> held = std::move(parents);
  for (group* parent : held) parent->unref();
}

lattice_node_leaf::lattice_node_leaf(std::uint64_t id)
    : lattice_node(
          [id] {
            sparse_bitmap own;
            own.set(id);
            return own;
          }(),
          &own_registry),
      own_registry(id) {}

lattice_node_leaf::~lattice_node_leaf() { own_registry.meets.clear(); }

meet* meet_db::find(const sparse_bitmap& wanted) const {
  for (meet* m : meets) {
    const sparse_bitmap& signature = m->node().signature;
    if (signature.hash() == wanted.hash() && signature == wanted) return m;
  }
  return nullptr;
}

lattice_lock::lattice_lock() {
  if (t_lock_depth++ == 0) lattice::s_mutex.lock();
}

lattice_lock::~lattice_lock() {
  if (--t_lock_depth != 0) return;
  std::vector<meet*> doomed;
  doomed.swap(t_doomed);
  lattice::s_mutex.unlock();
  for (meet* m : doomed) delete m;
}

void lattice_lock::destroy_after_unlock(meet* m) { t_doomed.push_back(m); }

// Every meet in a registry or a children list has references: the last one is dropped only under
// the mutex, which unlinks the meet at the same time. So the lattice never shows a meet that is
// going away, and nothing takes a reference on a meet that has none.
void lattice::unref_meet(meet* m) {
  std::atomic<std::uint32_t>& count = m->reference_count();
  std::uint32_t seen = count.load(std::memory_order_relaxed);
  while (seen > 1) {
    if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      group_refcount_logger::unreffed(m, seen - 1);
      return;
    }
  }
  lattice_lock lock;
  const std::uint32_t remaining = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  group_refcount_logger::unreffed(m, remaining);
  if (remaining != 0) return;
  lattice_node& node = m->node();
  if (!m->is_pfor()) node.registry->meets.remove(m);
  for (group* parent : node.parents) node_of(parent)->children.remove(m);
  lattice_lock::destroy_after_unlock(m);
}

void lattice::find_sup(const sparse_bitmap& u, group* g, std::set<group*>& sups) {
  const std::uint64_t order = u.popcount();
  // Collects the lowest groups, on every downward path from g, that still lie strictly above u.
  struct walk {
    const sparse_bitmap& u;
    std::uint64_t order;
    std::set<group*>& sups;
    void from(group* at, bool& reached) {
      lattice_node* node = node_of(at);
      if (node->order >= order) return;
      bool below = false;
      for (group* child : node->children)
        if (u.subset(node_of(child)->signature)) from(child, below);
      if (!below) sups.insert(at);
      reached = true;
    }
  } search{u, order, sups};
  bool reached = false;
  search.from(g, reached);
}

// Collects the groups below g that lie below u and have no group above them, on their way up to
// g, that does too. Every child that does not lie below u is searched, whatever its order: one with
// more ids than u (1∧3∧4 for u = 1∧2) may still lie above a group that lies below u
// ((1∧3∧4)∧(2∧3∧4)), which the new meet must count, wait for and cancel.
void lattice::find_inf(const sparse_bitmap& u, group* g, std::set<group*>& infs) {
  std::set<group*> searched;
  std::vector<group*> pending{g};
  while (!pending.empty()) {
    group* at = pending.back();
    pending.pop_back();
    for (group* child : node_of(at)->children) {
      if (node_of(child)->signature.subset(u)) {
        infs.insert(child);
      } else if (searched.insert(child).second) {
        pending.push_back(child);
      }
    }
  }
}

namespace {

// Of the infima found from both operands, a group that lies below another one is reached through
// that one: only the highest are linked to the new meet.
void keep_highest(std::set<group*>& infs) {
  for (auto it = infs.begin(); it != infs.end();) {
    const bool below_another = std::any_of(infs.begin(), infs.end(), [it](group* other) {
      return other != *it && node_of(*it)->signature.subset(node_of(other)->signature);
    });
    it = below_another ? infs.erase(it) : std::next(it);
  }
}

}  // namespace

namespace {

// The leaves whose ids make up the signatures of a and b: every leaf of a group's signature lies
// above it, so the parent links lead to all of them.
std::set<group*> leaves_above(group* a, group* b) {
  std::set<group*> leaves, seen;
  std::vector<group*> pending{a, b};
  while (!pending.empty()) {
    group* g = pending.back();
    pending.pop_back();
    if (!seen.insert(g).second) continue;
    if (g->is_leaf()) {
      leaves.insert(g);
    } else {
      for (group* parent : node_of(g)->parents) pending.push_back(parent);
    }
  }
  return leaves;
}

// m goes directly below s; answers whether s counts as canceled.
bool link_below(group* m, group* s) {
  node_of(s)->children.push_front(m);
  s->ref_noexcept();
  node_of(m)->parents.push_front(s);
  return s->is_canceled();
}

// The children of s that lie below m are reached through m from now on; s stops counting them.
void unlink_children_below(group* m, group* s) {
  const sparse_bitmap& u = node_of(m)->signature;
  std::vector<group*> counted;
  node_of(s)->children.remove_if([&](group* child) {
    if (child == m || !node_of(child)->signature.subset(u)) return false;
    if (node_of(child)->has_tasks.load(std::memory_order_relaxed)) counted.push_back(child);
    return true;
  });
  for (std::size_t i = 0; i < counted.size(); ++i) s->dec_task_counter(lattice_lock_policy::lock_held);
}

}  // namespace

void lattice::insert_in_lattice(group* m, const std::set<group*>& sups, const std::set<group*>& infs) {
  const sparse_bitmap& u = node_of(m)->signature;
  std::uint64_t busy = 0;
  for (group* inf : infs)
    if (node_of(inf)->has_tasks.load(std::memory_order_relaxed)) ++busy;
  bool canceled = false;
  for (group* s : sups) canceled = link_below(m, s) || canceled;
  if (busy > 0) {
    m->m_task_counter.store(busy, std::memory_order_release);
    m->ref_noexcept();
    node_of(m)->has_tasks.store(true, std::memory_order_relaxed);
    for (group* parent : node_of(m)->parents) {
      if (parent->is_leaf()) {
        if (parent->m_task_counter.fetch_add(1, std::memory_order_acq_rel) == 0) parent->ref_noexcept();
      } else {
        parent->inc_task_counter_meet(lattice_lock_policy::lock_held);
      }
    }
  }
  for (group* s : sups) unlink_children_below(m, s);
  for (group* inf : infs) {
    std::vector<group*> above;
    // Each parent examined is held meanwhile by a reference of its own (its events fire).
    node_of(inf)->parents.remove_if([&](group* parent) {
      parent->ref_noexcept();
      const bool lies_above = parent != m && u.subset(node_of(parent)->signature);
      if (lies_above) above.push_back(parent);
      parent->unref();
      return lies_above;
    });
    for (group* parent : above) parent->unref();
    node_of(m)->children.push_front(inf);
    m->ref_noexcept();
    node_of(inf)->parents.push_front(m);
  }
  if (canceled) m->mark_canceled();
}

void lattice::insert_in_lattice_childfree_parents(group* m, const std::set<group*>& sups) {
  bool canceled = false;
  for (group* s : sups) {
    unlink_children_below(m, s);
    canceled = link_below(m, s) || canceled;
  }
  if (canceled) m->mark_canceled();
}

void lattice::insert_in_lattice_childfree_leaves(group* m, group* a, group* b) {
  const bool canceled = a->is_canceled() || b->is_canceled();
  link_below(m, a);
  link_below(m, b);
  if (canceled) m->mark_canceled();
}

krel_shared_ptr<group> lattice::intersect(group* a, group* b) {
  if (a == nullptr || b == nullptr) return krel_shared_ptr<group>();
  if (a == b || b->lies_below(a)) return krel_shared_ptr<group>(b);
  if (a->lies_below(b)) return krel_shared_ptr<group>(a);
  return create_meet_node(a, b, nullptr);
}

krel_shared_ptr<group> lattice::create_meet_node(group* a, group* b, group* from) {
  lattice_lock lock;
  lattice_node* a_node = a->ensure_leaf_node();
  lattice_node* b_node = b->ensure_leaf_node();
  sparse_bitmap u;
  u.set_union(a_node->signature, b_node->signature);
  meet_db* registry = registry_id(b) < registry_id(a) ? b_node->registry : a_node->registry;
  meet* m = registry->find(u);
  if (m == nullptr) {
    m = new meet(std::move(u), registry);
    if (m->node().order > max_order) {
      delete m;
      throw api_assert_exception(strprintf("Too many groups intersected. Max is %zu.", max_order),
                                 "include/krel/internal/task/group_misc", 159, "lattice_node");
    }
    const sparse_bitmap& signature = m->node().signature;
    const bool childfree = a_node->children.empty() && b_node->children.empty();
    if (childfree && a->is_leaf() && b->is_leaf()) {
      insert_in_lattice_childfree_leaves(m, a, b);
    } else {
      // The suprema are searched from every leaf of the signature, not from a and b alone: an
      // existing meet of some of those leaves (1∧3 for (1∧2)∧(3∧4)) lies above the new meet
      // although it lies above neither operand, and must count, wait for and cancel its tasks.
      std::set<group*> sups;
      for (group* leaf : leaves_above(a, b)) find_sup(signature, leaf, sups);
      if (childfree) {
        insert_in_lattice_childfree_parents(m, sups);
      } else {
        std::set<group*> infs;
        find_inf(signature, a, infs);
        find_inf(signature, b, infs);
        keep_highest(infs);
        insert_in_lattice(m, sups, infs);
      }
    }
    registry->meets.push_front(m);
  }
  if (from != nullptr) {
    // The task leaves `from` and counts in m; `from` gains one for each of its children that has
    // just become busy on the way up from m (usually one, or none when m does not lie below a
    // child of `from`).
    std::uint64_t reached = 0;
    m->propagate_task_migration(from, reached);
    if (reached == 0) {
      from->dec_task_counter(lattice_lock_policy::lock_held);
    } else if (reached > 1) {
      from->m_task_counter.fetch_add(reached - 1, std::memory_order_acq_rel);
    }
  }
  m->ref_noexcept();
  return krel_shared_ptr<group>::adopt(m);
}

}  // namespace krel::internal::group_misc

#pragma once

// The lattice of intersected groups. Every group that takes part in an intersection has a node: its
// signature (the ids of the leaves it lies in), the groups directly above it (parents) and directly
// below it (children). A group lies above another when its signature is a subset of the other's.
// Intersecting the same leaves, in any order or grouping, gives the same meet while it lives:
//
//   krel_shared_ptr<group> ab = lattice::create_meet_node(a, b, nullptr);   // a ∧ b
//   krel_shared_ptr<group> ba = lattice::create_meet_node(b, a, nullptr);   // the same meet
//
// One process-wide mutex guards every list here, the creation and placement of meets and the
// moves of meet counters through zero. Signatures and orders never change once a node is built, so
// they are read without it.

#include <krel/internal/util/export.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/internal/util/sparse_bitmap.hh>

#include <atomic>
#include <cstdint>
#include <forward_list>
#include <mutex>
#include <set>
#include <vector>

namespace krel::internal {

class group;
class meet;

namespace group_misc {

class meet_db;

class KREL_API lattice_node {
 public:
  lattice_node(sparse_bitmap signature, meet_db* registry);
  virtual ~lattice_node();
  lattice_node(const lattice_node&) = delete;
  lattice_node& operator=(const lattice_node&) = delete;

  const sparse_bitmap signature;
  const std::uint64_t order;  // the number of ids in the signature
  // The registry under which this group's meets are looked up.
  meet_db* const registry;
  // Newest first; each entry holds a reference on the group it names. Guarded by the mutex.
  std::forward_list<group*> parents;
  // Newest first; no references. Guarded by the mutex.
  std::forward_list<group*> children;
  // Set while a meet's counter is not zero; changed under the mutex, read without it by the text
  // form.
  std::atomic<bool> has_tasks{false};
};

// The meets registered under one leaf: those whose lowest leaf id is the leaf's.
class KREL_API meet_db {
 public:
  explicit meet_db(std::uint64_t owner) : owner_id(owner) {}
  // The registered meet whose signature equals, or null. The mutex is held.
  meet* find(const sparse_bitmap& signature) const;

  const std::uint64_t owner_id;
  std::forward_list<meet*> meets;  // newest first; no references; guarded by the mutex
};

class KREL_API lattice_node_leaf : public lattice_node {
 public:
  explicit lattice_node_leaf(std::uint64_t id);
  ~lattice_node_leaf() override;

  meet_db own_registry;
};

// Holds the lattice mutex for a scope. Meets whose last reference goes while it is held are
// unlinked at once and destroyed once the mutex is released, since a meet's teardown takes it.
class KREL_API lattice_lock {
 public:
  lattice_lock();
  ~lattice_lock();
  lattice_lock(const lattice_lock&) = delete;
  lattice_lock& operator=(const lattice_lock&) = delete;

  // Destroys the unlinked meet when the outermost lock of this thread is released.
  static void destroy_after_unlock(meet* m);
};

struct KREL_API lattice {
  static std::mutex s_mutex;

  static constexpr std::size_t max_order = 200;

  // The meet of a and b, made and placed when it does not exist, with one reference for the caller.
  // `from` is null, or the group that a migrating task leaves for the meet.
  static krel_shared_ptr<group> create_meet_node(group* a, group* b, group* from);

  // The intersection rule of every intersect entry point: null for a null operand, the group itself
  // for equal operands or one that lies below the other, else the meet.
  static krel_shared_ptr<group> intersect(group* a, group* b);

  static void find_sup(const sparse_bitmap& u, group* g, std::set<group*>& sups);
  static void find_inf(const sparse_bitmap& u, group* g, std::set<group*>& infs);
  static void insert_in_lattice(group* m, const std::set<group*>& sups, const std::set<group*>& infs);
  static void insert_in_lattice_childfree_parents(group* m, const std::set<group*>& sups);
  static void insert_in_lattice_childfree_leaves(group* m, group* a, group* b);

  // Drops a reference of a meet; the last one unlinks it under the mutex and destroys it.
  static void unref_meet(meet* m);
};

}  // namespace group_misc
}  // namespace krel::internal

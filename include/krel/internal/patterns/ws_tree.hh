#pragma once

// The work-stealing tree of one adaptive parallel loop: it divides the loop's index range among the
// participants while the loop runs. Every node owns a contiguous, inclusive range. The owner of a
// leaf runs it block by block and publishes the start of its current block in the leaf's progress
// word; a participant without work searches the tree and either takes a leaf that nobody owns or
// steals the unclaimed second half of an owned leaf, which splits it into two children. The scheme
// is the work-stealing tree of Prokopec, Bagwell and Odersky ("On Lock-Free Work-stealing Iterators
// for Parallel Data Structures", EPFL 2014; "Work-stealing tree", LCPC 2014).
//
//   ws_tree<void> tree(workers, claim_step, n);    // root [0, n - 1], its first block taken
//   if (n > workers && workers > 1) tree.split_tree_before_stealing(workers);
//   ws_node<void>* mine = tree.find_work_prealloc(k);            // a reserved leaf
//   ws_node<void>* more = tree.find_work_intree(tree.root, B);   // own or steal
//
// The owner contract: progress p means the owner runs, or is about to run, the block
// [p, min(p + B - 1, last)]. After the block it adds B to progress; when the value before the
// addition is not p, a thief replaced it with STOLEN (the addition turned that into B - 1) and the
// node's children hold the rest of its range. Each index is thus run by exactly one participant.

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krel::internal {

class KREL_API ws_node_base {
 public:
  static constexpr std::uint64_t UNCLAIMED = 0xFFFFFFFFFFFFFFFEull;  // nobody owns the node
  static constexpr std::uint64_t STOLEN = 0xFFFFFFFFFFFFFFFFull;     // a thief split off the remainder
  static constexpr std::uintptr_t NODE_COMPLETE_BIT = 1;             // in the tree link: leaf finished

  virtual ~ws_node_base();
};

template <typename T>
class ws_node;
template <typename T>
class ws_tree;

// A node of the tree. Its range, flags and tree pointer are written by its creator before the node
// is published (by a release store of a child pointer, or before any participant runs) and are
// read-only afterwards. One cache line each (the flag sits beside the visit counters to fit), so
// that the progress words of neighbouring leaves, each written by its owner after every block, do
// not share a line.
template <>
class KREL_API __attribute__((aligned(64))) ws_node<void> : public ws_node_base {
 public:
  ~ws_node() override;

  // Gives the node its range and owner state; `progress` is UNCLAIMED or the owner's first block.
  void init(std::uint64_t first_index, std::uint64_t last_index, std::uint64_t initial_progress, ws_tree<void>* tree);

  bool is_leaf() const { return left.load(std::memory_order_acquire) == nullptr; }
  bool is_empty() const { return first > last; }
  bool is_complete() const { return (tree_link.load(std::memory_order_acquire) & NODE_COMPLETE_BIT) != 0; }
  // By the owner, once the leaf's range is exhausted; searchers pass the node over from then on.
  void set_complete() { tree_link.fetch_or(NODE_COMPLETE_BIT, std::memory_order_release); }
  ws_tree<void>* tree() const {
    return reinterpret_cast<ws_tree<void>*>(tree_link.load(std::memory_order_relaxed) & ~NODE_COMPLETE_BIT);
  }

  // Takes a node that nobody owns; progress becomes its first index.
  static bool try_own(ws_node<void>* node);

  enum steal_result : int { stolen = 0, nothing_to_steal = 1, already_stolen = 2 };
  // Splits the unclaimed remainder of an owned leaf; on success the thief owns the new right child.
  static int try_steal(ws_node<void>* node, std::size_t claim_step);

  // How often the search entered each child first: relaxed loads and stores by any searcher, a lost
  // update only changes the order of a later search.
  std::atomic<std::uint16_t> left_visits{0};
  std::atomic<std::uint16_t> right_visits{0};
  std::uint8_t preassigned = 0;  // a reserved leaf of the pre-split: never owned or stolen by a search
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive; first > last is an empty node
  // UNCLAIMED, STOLEN, claim step - 1 (stolen, and the owner noticed), or the owner's current block.
  // Changed by compare-and-swap (try_own, try_steal) and by the owner's addition after each block.
  std::atomic<std::uint64_t> progress{0};
  // Stored once by the thief or the pre-split (release, left first), read by searchers (acquire).
  std::atomic<ws_node<void>*> left{nullptr};
  std::atomic<ws_node<void>*> right{nullptr};
  // The tree, with NODE_COMPLETE_BIT or-ed in by the owner; read by searchers.
  std::atomic<std::uintptr_t> tree_link{0};
};

// 256 nodes, the index of the first, and the link to the next slab.
struct ws_node_slab {
  static constexpr std::uint64_t node_count = 256;

  ws_node<void> nodes[node_count];
  std::uint64_t first_index = 0;
  // Stored once (release) by the participant that adds the next slab; read by walkers (acquire).
  std::atomic<ws_node_slab*> next{nullptr};
};

class KREL_API ws_tree_base {
 public:
  virtual ~ws_tree_base();
};

template <>
class KREL_API ws_tree<void> : public ws_tree_base {
 public:
  // Root [0, n - 1] owned by the loop's first participant, which runs the block [0, B - 1] without
  // claiming it: progress starts at B. n must be at least 1 and the claim step at least 1.
  // Split points are rounded to multiples of the stride, the distance between the indices run.
  ws_tree(std::size_t participants, std::size_t claim_step, std::uint64_t n, std::uint64_t index_stride = 1);
  ~ws_tree() override;

  ws_tree(const ws_tree&) = delete;
  ws_tree& operator=(const ws_tree&) = delete;

  // The storage of the next node of the pool; the caller initialises it. Fires "node taken from the
  // pool", after "new slab" when it added one.
  ws_node<void>* get_next();

  // Splits the tree into 2^floor(log2 k) reserved leaves; once, before any participant runs.
  void split_tree_before_stealing(std::size_t k);
  // A leaf to own or steal from in the subtree of `node`, or null.
  ws_node<void>* find_work_intree(ws_node<void>* node, std::size_t claim_step);
  // The reserved leaf of participant k: the path from the root spells k's bits, lowest first.
  ws_node<void>* find_work_prealloc(std::size_t k) const;

  // Frees the overflow slabs, in chain order, of the pool whose inline slab it is; the inline nodes
  // are destroyed with the slab that holds them.
  static void destroy_node_pool(ws_node_slab* inline_slab);

  // Fixed at construction, except the leaf count and depth, which the pre-split sets before any participant
  // runs; read-only while the loop runs.
  std::uint64_t workers;
  std::uint64_t preassigned_leaves = 1;
  std::uint64_t depth = 0;
  std::uint64_t claim_step;
  ws_node<void>* root;
  std::uint64_t stride;

 private:
  // The node of pool index i; only for the pre-split, which runs alone.
  ws_node<void>* node_at(std::uint64_t index);
  // The slab that covers pool index i once it is linked, walking the chain from the inline slab.
  ws_node_slab* wait_for_slab(std::uint64_t index);

  ws_node_slab m_inline_slab;
  // The number of nodes handed out: relaxed, each index goes to one caller.
  std::atomic<std::uint64_t> m_node_counter{0};
  // The slab added last: stored with release by its adder, read with acquire.
  std::atomic<ws_node_slab*> m_current_slab{&m_inline_slab};
  // Set (release) by a participant whose slab allocation failed, read by those waiting for it.
  std::atomic<bool> m_pool_exhausted{false};
};

static_assert(sizeof(ws_node<void>) == 64, "a node fills one cache line");

}  // namespace krel::internal

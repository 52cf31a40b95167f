#pragma once

// The work-stealing tree of one adaptive parallel loop: it divides the loop's index range among the
// participants while the loop runs. Every node owns a contiguous, inclusive range. The owner of a
// leaf runs it block by block and publishes how far it has claimed in the leaf's progress word; a
// participant without work searches the tree and either takes a leaf that nobody owns or steals the
// unclaimed rest of an owned leaf, which splits it into two children. The scheme is the
// work-stealing tree of Prokopec, Bagwell and Odersky ("On Lock-Free Work-stealing Iterators for
// Parallel Data Structures", EPFL 2014; "Work-stealing tree", LCPC 2014).
//
//   ws_tree<void> tree(participants, claim_step, n);  // root [0, n - 1], its first block claimed
//   tree.split_rest_before_stealing(claimed, participants);      // once its owner has run a while
//   ws_node<void>* mine = tree.find_work_prealloc(k);            // participant k's reserved leaf
//   ws_node<void>* more = tree.find_work_intree(tree.root, B);   // own or steal
//
// The owner contract: the progress p of an owned node is the end of its owner's claims. The owner
// runs [first, p) and nobody else does; [p, last] is unclaimed. The owner claims its next block
// [p, q) by compare-and-swap of p to q before it runs it; a thief claims the whole unclaimed rest by
// compare-and-swap of p to STOLEN and splits it into an unclaimed left child and a right child that
// the thief owns. STOLEN is final: the owner's next compare-and-swap fails and it goes on below the
// node. Every index is thus claimed by exactly one successful compare-and-swap (the owner's, or for
// the children's ranges the thief's, and the children repeat the argument), and run only by the
// participant that made it.
//
// Where this tree departs from the plain form of that protocol, and why:
// - In the plain form, progress named the start of the owner's current block, and the owner added the fixed
//   claim step B after running it (a steal then left B - 1 behind). Here progress is the end of the
//   claims and the owner claims by compare-and-swap, so that a thief needs no knowledge of the
//   owner's block: the owner's blocks can grow from B while nobody steals, and the per-index cost
//   of cheap bodies disappears. The exactly-once argument is the same single order of
//   modifications of one word.
// - In the plain form, a thief left an owner on its final block, or with fewer than two strides after it, alone.
//   Here the owner's block is claimed already, so a thief may split any unclaimed rest, down to a
//   single index, which it takes; a loop may set a least rest worth a steal (smallest_steal), below
//   which the rest of a leaf whose owner has claimed from it stays with that owner.
// - In the plain form, the pre-split reserved leaves for the first 2^floor(log2 P) participants only and the
//   search passed reserved leaves over. Here every one of the P participants gets a reserved leaf,
//   and reserved leaves are stolen from like any other, so uneven bodies rebalance. The pre-split
//   may also split the unclaimed rest of a root that its owner has used alone so far
//   (split_rest_before_stealing): the loop's first participant runs a moment before it knows how
//   many others its loop pays for.
// - In the plain form, internal nodes were never complete. Here a search marks an internal node
//   complete once both its children are, so that later searches pass finished subtrees over.

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace krel::internal {

class KREL_API ws_node_base {
 public:
  static constexpr std::uint64_t UNCLAIMED = 0xFFFFFFFFFFFFFFFEull;  // nobody owns the node
  static constexpr std::uint64_t STOLEN = 0xFFFFFFFFFFFFFFFFull;     // a thief split off the remainder
  static constexpr std::uintptr_t NODE_COMPLETE_BIT = 1;             // in the tree link: node finished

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

  // Gives the node its range and owner state; `progress` is UNCLAIMED, or the end of the owner's
  // first claim.
  void init(std::uint64_t first_index, std::uint64_t last_index, std::uint64_t initial_progress, ws_tree<void>* tree);

  bool is_leaf() const { return left.load(std::memory_order_acquire) == nullptr; }
  bool is_empty() const { return first > last; }
  bool is_complete() const { return (tree_link.load(std::memory_order_acquire) & NODE_COMPLETE_BIT) != 0; }
  // By the owner, once a leaf's range is exhausted, or by a search, once both children of an inner
  // node are complete; searchers pass the node over from then on.
  void set_complete() { tree_link.fetch_or(NODE_COMPLETE_BIT, std::memory_order_release); }
  ws_tree<void>* tree() const {
    return reinterpret_cast<ws_tree<void>*>(tree_link.load(std::memory_order_relaxed) & ~NODE_COMPLETE_BIT);
  }

  // The end of a claim of `calls` indices (multiples of the tree's stride) from the index `from`:
  // at most last + 1, which claims the rest. `from` is one of the node's indices or past last.
  std::uint64_t claim_end(std::uint64_t from, std::uint64_t calls) const;

  // Takes a node that nobody owns and claims its first block of `claim_step` indices.
  static bool try_own(ws_node<void>* node, std::size_t claim_step);

  enum steal_result : int { stolen = 0, nothing_to_steal = 1, already_stolen = 2 };
  // Splits the unclaimed rest of an owned leaf; on success the thief owns the new right child and has
  // claimed its first block of `claim_step` indices.
  static int try_steal(ws_node<void>* node, std::size_t claim_step);

  // The owner's next claim, [claimed, next); false when a thief has taken the rest.
  bool try_claim(std::uint64_t claimed, std::uint64_t next) {
    // Exactly-once rests on the single order of modifications of progress alone: relaxed.
    return progress.compare_exchange_strong(claimed, next, std::memory_order_relaxed, std::memory_order_relaxed);
  }

  // How often the search entered each child first: relaxed loads and stores by any searcher, a lost
  // update only changes the order of a later search.
  std::atomic<std::uint16_t> left_visits{0};
  std::atomic<std::uint16_t> right_visits{0};
  std::uint8_t preassigned = 0;  // a reserved leaf of the pre-split, its participant's first node
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive; first > last is an empty node
  // UNCLAIMED, STOLEN, or the end of the owner's claims (first: owned, nothing claimed yet).
  // Changed only by compare-and-swap: try_own, try_steal and the owner's try_claim.
  std::atomic<std::uint64_t> progress{0};
  // Stored once by the thief or the pre-split (release, left first), read by searchers (acquire).
  std::atomic<ws_node<void>*> left{nullptr};
  std::atomic<ws_node<void>*> right{nullptr};
  // The tree, with NODE_COMPLETE_BIT or-ed in by set_complete; read by searchers.
  std::atomic<std::uintptr_t> tree_link{0};
};

// 256 nodes, the index of the first, and the link to the next slab. An overflow slab constructs
// its nodes when it is made; the tree's inline slab constructs each as it is handed out, so that a
// loop pays only for the nodes it uses.
struct ws_node_slab {
  static constexpr std::uint64_t node_count = 256;

  ws_node<void>* node(std::uint64_t entry) {
    return std::launder(reinterpret_cast<ws_node<void>*>(storage + entry * sizeof(ws_node<void>)));
  }

  alignas(ws_node<void>) unsigned char storage[node_count * sizeof(ws_node<void>)];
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
  // The most indices a tree covers: every progress value, up to last + 1, stays below the markers.
  static constexpr std::uint64_t max_indices = ws_node_base::UNCLAIMED - 1;

  // Root [0, n - 1] owned by the loop's first participant, whose first block of B indices is claimed
  // from the start. 1 <= n <= max_indices, the claim step is at least 1. The indices run are the
  // multiples of the stride; split points and claims fall on them.
  ws_tree(std::size_t participants, std::size_t claim_step, std::uint64_t n, std::uint64_t index_stride = 1);
  ~ws_tree() override;

  ws_tree(const ws_tree&) = delete;
  ws_tree& operator=(const ws_tree&) = delete;

  // The storage of the next node of the pool; the caller initialises it. Fires "node taken from the
  // pool", after "new slab" when it added one.
  ws_node<void>* get_next();

  // Splits the tree into one reserved leaf for each of k participants; once, before any participant
  // runs. A node shared by c participants gives ceil(c / 2) of them (the even ones) its left child
  // and the others its right child, its indices divided in the same proportion; for k a power of
  // two these are the halves of every level.
  void split_tree_before_stealing(std::size_t k);
  // The same for the unclaimed rest of the root, while the root is a leaf that its owner alone uses
  // and has claimed up to `claimed`: the owner's first participant gets the leftmost reserved leaf,
  // with nothing claimed. Before any other participant runs.
  void split_rest_before_stealing(std::uint64_t claimed, std::size_t k);
  // A leaf to own or steal from in the subtree of `node`, or null. A node found was owned, or its
  // right child stolen, with the first block of `claim_step` indices claimed.
  ws_node<void>* find_work_intree(ws_node<void>* node, std::size_t claim_step);
  // The reserved leaf of participant k: at each node an even k goes left, an odd one right, and k
  // becomes k / 2; for a power of two the path spells k's bits, lowest first.
  ws_node<void>* find_work_prealloc(std::size_t k) const;


  // Fixed at construction, except the leaf count and the depth (the longest path to a reserved
  // leaf), which the pre-split sets before any participant runs; read-only while the loop runs.
  std::uint64_t workers;
  std::uint64_t preassigned_leaves = 1;
  std::uint64_t depth = 0;
  std::uint64_t claim_step;
  ws_node<void>* root;
  std::uint64_t stride;
  // The fewest indices a thief splits off the rest of a leaf whose owner has claimed from it: a
  // steal of less work than it costs only moves the work, and with it the ping-pong of steals, to
  // whoever steals back. A hint, never a bound on what runs (the owner runs what nobody steals):
  // stored by the loop from its pace and read by thieves, relaxed. A leaf whose owner has claimed
  // nothing yet may have an owner that has not started, and is stolen from whatever its size. A
  // line of its own, apart from the fields that every participant reads after each block.
  alignas(64) std::atomic<std::uint64_t> smallest_steal{1};

 private:
  void set_reserved_leaves(std::uint64_t k);
  // Gives `node` children for its participants over [from, last], and so on down to one leaf each.
  void split_for(ws_node<void>* node, std::uint64_t from, std::uint64_t participants, bool leftmost);
  // The slab that covers pool index i once it is linked, walking the chain from the inline slab.
  ws_node_slab* wait_for_slab(std::uint64_t index);
  // Destroys every node of every overflow slab (last first) and frees the slabs in chain order, then
  // destroys the inline nodes handed out (last first).
  void destroy_node_pool();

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

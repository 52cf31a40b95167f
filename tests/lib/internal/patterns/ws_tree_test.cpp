// The work-stealing tree on its own: the pre-split, the steal arithmetic, the search and the pool.

#include <krel/events.hh>
#include <krel/internal/patterns/ws_tree.hh>

#include "param_names.hh"
#include "stress.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// Allocations aligned beyond the default (the pool's slabs among them) fail while this is set.
std::atomic<bool> g_refuse_aligned_allocations{false};

void* operator new(std::size_t size, std::align_val_t alignment) {
  if (g_refuse_aligned_allocations.load()) throw std::bad_alloc();
  const std::size_t align = static_cast<std::size_t>(alignment);
  if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using krel::internal::ws_node;
using krel::internal::ws_node_base;
using krel::internal::ws_tree;
using node = ws_node<void>;

struct range {
  std::uint64_t first, last;
  friend bool operator==(const range& a, const range& b) { return a.first == b.first && a.last == b.last; }
};
range range_of(const node* n) { return {n->first, n->last}; }
std::ostream& operator<<(std::ostream& out, const range& r) { return out << '[' << r.first << ", " << r.last << ']'; }

struct pre_split_case {
  std::size_t participants;
  std::uint64_t n;
  std::uint64_t leaves;
  std::uint64_t depth;
  std::vector<std::pair<std::size_t, range>> reserved;  // participant k's leaf
};

void PrintTo(const pre_split_case& c, std::ostream* out) { *out << "P" << c.participants << "_n" << c.n; }

class PreSplit : public ::testing::TestWithParam<pre_split_case> {};

TEST_P(PreSplit, HalvesTheRangeIntoReservedLeavesAddressedByTheParticipantsBits) {
  const pre_split_case& c = GetParam();
  constexpr std::size_t claim_step = 3;
  ws_tree<void> tree(c.participants, claim_step, c.n);
  tree.split_tree_before_stealing(c.participants);
  EXPECT_EQ(tree.preassigned_leaves, c.leaves);
  EXPECT_EQ(tree.depth, c.depth);
  for (const auto& [k, expected] : c.reserved) {
    const node* leaf = tree.find_work_prealloc(k);
    EXPECT_EQ(range_of(leaf), expected) << "participant " << k;
    EXPECT_TRUE(leaf->is_leaf());
    EXPECT_EQ(leaf->preassigned, 1);
    // The leftmost leaf's first block belongs to the first participant from the start.
    EXPECT_EQ(leaf->progress.load(), expected.first == 0 ? claim_step : expected.first);
  }
  // Every reserved leaf is passed over by the search.
  EXPECT_EQ(tree.find_work_intree(tree.root, claim_step), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PreSplit,
    ::testing::Values(
        pre_split_case{8, 1000, 8, 3, {{0, {0, 124}}, {1, {500, 624}}, {2, {250, 374}}, {4, {125, 249}}, {7, {875, 999}}}},
        pre_split_case{6, 1000, 4, 2, {{0, {0, 249}}, {1, {500, 749}}, {2, {250, 499}}, {3, {750, 999}}}},
        pre_split_case{3, 10, 2, 1, {{0, {0, 4}}, {1, {5, 9}}}},
        pre_split_case{2, 3, 2, 1, {{0, {0, 1}}, {1, {2, 2}}}},
        // Deeper than the inline slab: 511 nodes.
        pre_split_case{256, 100000, 256, 8, {{0, {0, 390}}, {255, {99610, 99999}}}}),
    krel_test::printed_name());

TEST(PreSplit, OneParticipantLeavesTheRootAlone) {
  ws_tree<void> tree(1, 1, 100);
  tree.split_tree_before_stealing(1);
  EXPECT_EQ(tree.preassigned_leaves, 1u);
  EXPECT_EQ(tree.depth, 0u);
  EXPECT_EQ(tree.find_work_prealloc(0), tree.root);
  EXPECT_TRUE(tree.root->is_leaf());
}

// A leaf [0, 9] with claim step 1 whose owner is on the block at `progress`.
struct steal_case {
  std::uint64_t progress;
  int result;
  range left, right;
};

void PrintTo(const steal_case& c, std::ostream* out) { *out << "progress " << c.progress; }

class TrySteal : public ::testing::TestWithParam<steal_case> {};

TEST_P(TrySteal, SplitsTheRemainderAfterTheOwnersBlock) {
  const steal_case& c = GetParam();
  ws_tree<void> tree(2, 1, 10);
  node* leaf = tree.root;
  leaf->progress.store(c.progress);
  ASSERT_EQ(node::try_steal(leaf, 1), c.result);
  if (c.result != node::stolen) {
    EXPECT_TRUE(leaf->is_leaf());
    EXPECT_EQ(leaf->progress.load(), c.progress);
    return;
  }
  node* left = leaf->left.load();
  node* right = leaf->right.load();
  EXPECT_EQ(range_of(left), c.left);
  EXPECT_EQ(left->progress.load(), ws_node_base::UNCLAIMED);
  EXPECT_EQ(range_of(right), c.right);
  EXPECT_EQ(right->progress.load(), c.right.first);  // the thief owns it
  EXPECT_EQ(leaf->right_visits.load(), 1);
  EXPECT_EQ(leaf->left_visits.load(), 0);

  // The owner's addition after its block reveals the steal and leaves claim step - 1 behind.
  EXPECT_EQ(leaf->progress.fetch_add(1), ws_node_base::STOLEN);
  EXPECT_EQ(leaf->progress.load(), 0u);
  EXPECT_FALSE(node::try_own(leaf));
  EXPECT_EQ(node::try_steal(leaf, 1), node::already_stolen);
}

INSTANTIATE_TEST_SUITE_P(Progress, TrySteal,
                         ::testing::Values(steal_case{3, node::stolen, {4, 5}, {6, 9}},
                                           steal_case{1, node::stolen, {2, 4}, {5, 9}},
                                           // The larger half goes to the thief; the left child is empty.
                                           steal_case{7, node::stolen, {8, 7}, {8, 9}},
                                           // The owner is on its final block, or one index remains.
                                           steal_case{8, node::nothing_to_steal, {}, {}},
                                           steal_case{9, node::nothing_to_steal, {}, {}},
                                           steal_case{ws_node_base::STOLEN, node::already_stolen, {}, {}},
                                           steal_case{0, node::already_stolen, {}, {}}),
                         krel_test::printed_name());

TEST(TrySteal, RoundsSplitPointsToTheStride) {
  ws_tree<void> tree(2, 2, 20, 3);  // indices 0, 3, ..., 18
  node* leaf = tree.root;
  leaf->progress.store(4);          // the owner runs [4, 5]
  ASSERT_EQ(node::try_steal(leaf, 2), node::stolen);
  // Remainder [6, 19]: split between the multiples of 3 at 12.
  EXPECT_EQ(range_of(leaf->left.load()), (range{6, 11}));
  EXPECT_EQ(range_of(leaf->right.load()), (range{12, 18}));
}

TEST(TryOwn, TakesOnlyAnUnclaimedNode) {
  ws_tree<void> tree(2, 1, 10);
  node* fresh = tree.get_next();
  fresh->init(4, 8, ws_node_base::UNCLAIMED, &tree);
  EXPECT_TRUE(node::try_own(fresh));
  EXPECT_EQ(fresh->progress.load(), 4u);
  EXPECT_FALSE(node::try_own(fresh));
  EXPECT_FALSE(node::try_own(tree.root));  // the first participant's from the start
}

TEST(FindWorkInTree, StealsFromTheRootThenAlternatesBetweenChildren) {
  ws_tree<void> tree(4, 1, 100);
  // The root's owner is on its block [1, 1]: the thief takes [50, 99] and leaves [2, 49] unclaimed.
  node* stolen = tree.find_work_intree(tree.root, 1);
  ASSERT_NE(stolen, nullptr);
  EXPECT_EQ(range_of(stolen), (range{50, 99}));
  EXPECT_EQ(stolen, tree.root->right.load());

  // Creating the thief's child counted as a visit to the right: the left child comes first and is
  // owned.
  node* owned = tree.find_work_intree(tree.root, 1);
  EXPECT_EQ(range_of(owned), (range{2, 49}));
  EXPECT_EQ(owned->progress.load(), 2u);

  // A tie goes left: its owner is on [2, 2], so [3, 49] splits.
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{26, 49}));
  // Then the right's turn: its owner is on [50, 50].
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{75, 99}));

  // Finished leaves are passed over; only the unclaimed halves remain.
  for (node* done : {tree.root->left.load()->right.load(), stolen->right.load()}) done->set_complete();
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{3, 25}));
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{51, 74}));
}

TEST(FindWorkInTree, AStolenLeafWithoutVisibleChildrenYieldsNothing) {
  ws_tree<void> tree(2, 1, 100);
  tree.root->progress.store(ws_node_base::STOLEN);
  EXPECT_EQ(tree.find_work_intree(tree.root, 1), nullptr);
}

struct pool_events {
  std::atomic<int> slabs{0};
  std::atomic<int> nodes{0};
  krel::events::registration slab_registration, node_registration;
  pool_events() {
    slab_registration = krel::events::add_callback<krel::events::tree_pool_new_slab>(
        [this](const krel::events::tree_pool_new_slab&) { slabs.fetch_add(1); });
    node_registration = krel::events::add_callback<krel::events::tree_pool_node_taken>(
        [this](const krel::events::tree_pool_node_taken&) { nodes.fetch_add(1); });
  }
  ~pool_events() {
    krel::events::remove_callback(slab_registration);
    krel::events::remove_callback(node_registration);
  }
};

TEST(NodePool, TheTwoHundredFiftySeventhNodeAddsASlab) {
  pool_events events;
  ws_tree<void> tree(2, 1, 10);  // the root is node 1
  std::vector<node*> taken{tree.root};
  for (int i = 1; i < 257; ++i) taken.push_back(tree.get_next());
  EXPECT_EQ(events.nodes.load(), 257);
  EXPECT_EQ(events.slabs.load(), 1);
  EXPECT_EQ(taken[255] + 1, &taken[254][2]);  // inline slab, consecutive
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_NE(taken[i], taken[i - 1]);
}

TEST(NodePool, WhenASlabCannotBeAllocatedEveryoneWaitingForItLearnsOfIt) {
  ws_tree<void> tree(2, 1, 10);
  for (int i = 1; i < 256; ++i) tree.get_next();
  g_refuse_aligned_allocations.store(true);
  EXPECT_THROW(tree.get_next(), std::bad_alloc);  // node 256 would start the slab
  // Node 257 lies in the slab that will never be linked: an exception instead of an endless wait.
  EXPECT_THROW(tree.get_next(), std::bad_alloc);
  g_refuse_aligned_allocations.store(false);
}

TEST(NodePool, ThreadsTakingNodesAtOnceGetDistinctNodesAcrossSlabs) {
  pool_events events;
  auto* tree = new ws_tree<void>(8, 1, 10);
  constexpr int threads = 8, per_thread = 300;
  std::vector<std::vector<node*>> taken(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        node* n = tree->get_next();
        n->init(t, i, ws_node_base::UNCLAIMED, tree);  // writes the whole node: races would show
        taken[t].push_back(n);
      }
    });
  }
  for (std::thread& r : running) r.join();
  std::vector<node*> all{tree->root};
  for (const auto& list : taken) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  constexpr int total = 1 + threads * per_thread;  // 2401 nodes: the inline slab and 9 more
  EXPECT_EQ(events.nodes.load(), total);
  EXPECT_EQ(events.slabs.load(), (total - 1) / 256);
  delete tree;  // every overflow slab freed: the leak check of the address-sanitizer build
}

}  // namespace

namespace {

// Participants that follow the owner contract on a bare tree, as the loop's do: every index runs
// exactly once, and the tree accounts for every node it handed out.
struct stress_case {
  std::size_t participants;
  std::uint64_t n;
  std::size_t claim_step;
  bool pre_split;
};

void PrintTo(const stress_case& c, std::ostream* out) {
  *out << "P" << c.participants << "_n" << c.n << "_B" << c.claim_step << (c.pre_split ? "_presplit" : "");
}

class ContractStress : public ::testing::TestWithParam<stress_case> {};

void run_owned(ws_tree<void>& tree, node* n, std::vector<std::atomic<std::uint8_t>>& runs, std::uint64_t& steals_seen) {
  const std::uint64_t step = tree.claim_step;
  node* const root = tree.root;
  while (n != nullptr) {
    if (n->is_empty()) {
      n->set_complete();
      n = tree.find_work_intree(root, step);
      continue;
    }
    std::uint64_t i = n->first;
    bool stolen = false;
    auto run_block = [&](std::uint64_t start) {
      const std::uint64_t end = n->last - start < step ? n->last : start + step - 1;
      for (std::uint64_t j = start; j <= end; ++j) runs[j].fetch_add(1, std::memory_order_relaxed);
    };
    if (i == root->first) {
      run_block(i);
      if (n->last - i < step) {
        n->set_complete();
        n = tree.find_work_intree(root, step);
        continue;
      }
      i += step;
    }
    for (;;) {
      run_block(i);
      if (n->progress.fetch_add(step, std::memory_order_relaxed) != i) {
        stolen = true;
        break;
      }
      if (n->last - i < step) break;
      i += step;
    }
    if (stolen) {
      ++steals_seen;
      n = tree.find_work_intree(n, step);
    } else {
      n->set_complete();
      n = tree.find_work_intree(root, step);
    }
  }
}

// Walks the tree and collects what each node's owners ran: a leaf's range, or the part of an
// internal node before its split point. These must tile [0, n - 1]. Returns the number of nodes.
std::uint64_t count_nodes(const node* n, std::vector<range>& leaves) {
  const node* left = n->left.load();
  const node* right = n->right.load();
  if (left == nullptr) {
    EXPECT_EQ(right, nullptr) << "a leaf has no children";
    if (!n->is_empty()) leaves.push_back(range_of(n));
    return 1;
  }
  EXPECT_NE(right, nullptr) << "an internal node has both children";
  if (left->first > n->first) leaves.push_back({n->first, left->first - 1});
  return 1 + count_nodes(left, leaves) + count_nodes(right, leaves);
}

TEST_P(ContractStress, EveryIndexRunsOnceAndEveryNodeIsAccountedFor) {
  const stress_case& c = GetParam();
  pool_events events;
  std::uint64_t owner_noticed_steals = 0;
  for (int round = 0; round < 20; ++round) {
    const int nodes_before = events.nodes.load();
    ws_tree<void> tree(c.participants, c.claim_step, c.n);
    if (c.pre_split) tree.split_tree_before_stealing(c.participants);
    std::vector<std::atomic<std::uint8_t>> runs(c.n);
    std::vector<std::uint64_t> noticed(c.participants, 0);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (std::size_t k = 0; k < c.participants; ++k) {
      threads.emplace_back([&, k] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        node* start = c.pre_split && k < tree.preassigned_leaves ? tree.find_work_prealloc(k)
                      : k != 0                                  ? tree.find_work_intree(tree.root, c.claim_step)
                                                                : tree.root;
        run_owned(tree, start, runs, noticed[k]);
      });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();

    std::uint64_t missing = 0, repeated = 0;
    for (const auto& r : runs) {
      missing += r.load() == 0;
      repeated += r.load() > 1;
    }
    ASSERT_EQ(missing, 0u) << "round " << round;
    ASSERT_EQ(repeated, 0u) << "round " << round;

    std::vector<range> leaves;
    const std::uint64_t nodes = count_nodes(tree.root, leaves);
    EXPECT_EQ(static_cast<int>(nodes), events.nodes.load() - nodes_before) << "every node taken is in the tree";
    std::sort(leaves.begin(), leaves.end(), [](const range& a, const range& b) { return a.first < b.first; });
    std::uint64_t next = 0;
    for (const range& leaf : leaves) {
      ASSERT_EQ(leaf.first, next) << "the leaves tile the range";
      next = leaf.last + 1;
    }
    EXPECT_EQ(next, c.n);
    for (std::uint64_t seen : noticed) owner_noticed_steals += seen;
  }
  if (!c.pre_split) RecordProperty("owner_noticed_steals", static_cast<int>(owner_noticed_steals));
}

INSTANTIATE_TEST_SUITE_P(Loops, ContractStress,
                         ::testing::Values(stress_case{8, 8, 1, false}, stress_case{8, 3, 1, false},
                                           stress_case{8, krel_test::stress_size(20000), 1, false},
                                           stress_case{6, krel_test::stress_size(20000), 7, false},
                                           stress_case{8, krel_test::stress_size(20000), 1, true},
                                           stress_case{16, krel_test::stress_size(50000), 3, false}),
                         krel_test::printed_name());

}  // namespace

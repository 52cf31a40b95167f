// The work-stealing tree on its own: the pre-split, the steal arithmetic, the search and the pool.

#include <krel/events.hh>
#include <krel/internal/patterns/ws_tree.hh>

#include "stress.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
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
  std::uint64_t depth;
  std::vector<std::pair<std::size_t, range>> reserved;  // participant k's leaf
};

void PrintTo(const pre_split_case& c, std::ostream* out) { *out << "P" << c.participants << "_n" << c.n; }

std::string pre_split_name(const ::testing::TestParamInfo<pre_split_case>& info) {
  return "P" + std::to_string(info.param.participants) + "_n" + std::to_string(info.param.n);
}

class PreSplit : public ::testing::TestWithParam<pre_split_case> {};

TEST_P(PreSplit, GivesEveryParticipantAReservedLeafInProportion) {
  const pre_split_case& c = GetParam();
  constexpr std::size_t claim_step = 3;
  ws_tree<void> tree(c.participants, claim_step, c.n);
  tree.split_tree_before_stealing(c.participants);
  EXPECT_EQ(tree.preassigned_leaves, c.participants);
  EXPECT_EQ(tree.depth, c.depth);
  for (const auto& [k, expected] : c.reserved) {
    const node* leaf = tree.find_work_prealloc(k);
    EXPECT_EQ(range_of(leaf), expected) << "participant " << k;
    EXPECT_TRUE(leaf->is_leaf());
    EXPECT_EQ(leaf->preassigned, 1);
    // The leftmost leaf's first block belongs to the first participant from the start; the others
    // are owned by their participants, with nothing claimed yet.
    EXPECT_EQ(leaf->progress.load(), expected.first == 0 ? std::min(claim_step, expected.last + 1) : expected.first);
  }
  // The leaves tile the range, one for each participant, each reached by one participant's path.
  std::vector<range> leaves;
  std::vector<const node*> pending{tree.root};
  while (!pending.empty()) {
    const node* n = pending.back();
    pending.pop_back();
    if (n->is_leaf()) {
      leaves.push_back(range_of(n));
    } else {
      pending.push_back(n->left.load());
      pending.push_back(n->right.load());
    }
  }
  ASSERT_EQ(leaves.size(), c.participants);
  std::sort(leaves.begin(), leaves.end(), [](const range& a, const range& b) { return a.first < b.first; });
  std::uint64_t next = 0;
  for (const range& leaf : leaves) {
    EXPECT_EQ(leaf.first, next);
    EXPECT_LE(leaf.first, leaf.last) << "every reserved leaf holds an index";
    next = leaf.last + 1;
  }
  EXPECT_EQ(next, c.n);
  std::vector<const node*> reached;
  for (std::size_t k = 0; k < c.participants; ++k) reached.push_back(tree.find_work_prealloc(k));
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(std::adjacent_find(reached.begin(), reached.end()), reached.end());
}

// Powers of two halve every level (participant k's path spells its bits, lowest first); other
// counts give the even participants of a node its left part, in proportion.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PreSplit,
    ::testing::Values(
        pre_split_case{8, 1000, 3, {{0, {0, 124}}, {1, {500, 624}}, {2, {250, 374}}, {4, {125, 249}}, {7, {875, 999}}}},
        pre_split_case{6, 1000, 3, {{0, {0, 166}}, {4, {167, 333}}, {2, {334, 499}}, {1, {500, 666}}, {5, {667, 833}},
                                    {3, {834, 999}}}},
        pre_split_case{3, 10, 2, {{0, {0, 3}}, {2, {4, 6}}, {1, {7, 9}}}},
        pre_split_case{2, 3, 1, {{0, {0, 1}}, {1, {2, 2}}}},
        pre_split_case{15, 15, 4, {{0, {0, 0}}, {1, {8, 8}}, {14, {7, 7}}}},
        // Deeper than the inline slab: 511 nodes.
        pre_split_case{256, 100000, 8, {{0, {0, 390}}, {255, {99610, 99999}}}},
        pre_split_case{300, 300, 9, {{0, {0, 0}}}}),
    pre_split_name);

// The owner of the root, alone so far, gives its unclaimed rest a reserved leaf for each of the
// participants it is about to let in, its own the leftmost.
TEST(PreSplit, TheRestOfARootItsOwnerUsesAloneSplitsLikeThePreSplit) {
  ws_tree<void> tree(4, 2, 1000);
  ASSERT_TRUE(tree.root->try_claim(2, 100));  // the owner has claimed [0, 99]
  tree.split_rest_before_stealing(100, 3);
  EXPECT_EQ(tree.preassigned_leaves, 3u);
  EXPECT_EQ(tree.depth, 2u);
  EXPECT_EQ(tree.root->progress.load(), ws_node_base::STOLEN);
  // 900 indices for three participants: 600 to the left (participants 0 and 2), 300 to the right.
  EXPECT_EQ(range_of(tree.find_work_prealloc(0)), (range{100, 399}));
  EXPECT_EQ(range_of(tree.find_work_prealloc(2)), (range{400, 699}));
  EXPECT_EQ(range_of(tree.find_work_prealloc(1)), (range{700, 999}));
  for (std::size_t k = 0; k < 3; ++k) {
    const node* leaf = tree.find_work_prealloc(k);
    EXPECT_EQ(leaf->progress.load(), leaf->first) << "nothing claimed yet in participant " << k << "'s leaf";
  }
  // What the owner ran lies before the split point.
  EXPECT_EQ(tree.root->left.load()->first, 100u);
}

TEST(PreSplit, AReservedLeafIsStolenFromLikeAnyOther) {
  ws_tree<void> tree(2, 3, 10);
  tree.split_tree_before_stealing(2);
  node* first = tree.find_work_prealloc(0);   // [0, 4], [0, 2] claimed by participant 0
  node* second = tree.find_work_prealloc(1);  // [5, 9], nothing claimed: participant 1 has not started
  // A tie goes left: the rest [3, 4] of the first leaf, taken whole with an empty left part.
  node* stolen = tree.find_work_intree(tree.root, 3);
  ASSERT_NE(stolen, nullptr);
  EXPECT_EQ(range_of(stolen), (range{3, 4}));
  EXPECT_TRUE(first->left.load()->is_empty());
  // Then the right: the whole of the leaf whose participant has not started.
  stolen = tree.find_work_intree(tree.root, 3);
  ASSERT_NE(stolen, nullptr);
  EXPECT_EQ(range_of(stolen), (range{7, 9}));
  EXPECT_EQ(range_of(second->left.load()), (range{5, 6}));
  // Participant 1 starts late: its first claim fails, and below its leaf lies the unclaimed half.
  EXPECT_FALSE(second->try_claim(5, 8));
  node* late = tree.find_work_intree(second, 3);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(range_of(late), (range{5, 6}));
  EXPECT_EQ(late->progress.load(), 7u);
}

TEST(PreSplit, OneParticipantLeavesTheRootAlone) {
  ws_tree<void> tree(1, 1, 100);
  tree.split_tree_before_stealing(1);
  EXPECT_EQ(tree.preassigned_leaves, 1u);
  EXPECT_EQ(tree.depth, 0u);
  EXPECT_EQ(tree.find_work_prealloc(0), tree.root);
  EXPECT_TRUE(tree.root->is_leaf());
}

// A leaf [0, 9] with claim step 1 whose owner has claimed up to `progress`.
struct steal_case {
  std::uint64_t progress;
  int result;
  range left, right;
};

void PrintTo(const steal_case& c, std::ostream* out) { *out << "progress " << c.progress; }

std::string steal_name(const ::testing::TestParamInfo<steal_case>& info) {
  return info.param.progress == ws_node_base::STOLEN ? "stolen" : "claimed_to_" + std::to_string(info.param.progress);
}

class TrySteal : public ::testing::TestWithParam<steal_case> {};

TEST_P(TrySteal, SplitsTheUnclaimedRest) {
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
  EXPECT_EQ(right->progress.load(), c.right.first + 1);  // the thief owns it, its first block claimed
  EXPECT_EQ(leaf->right_visits.load(), 1);
  EXPECT_EQ(leaf->left_visits.load(), 0);

  // The owner's next claim fails and leaves the steal as it is.
  EXPECT_FALSE(leaf->try_claim(c.progress, c.progress + 1));
  EXPECT_EQ(leaf->progress.load(), ws_node_base::STOLEN);
  EXPECT_FALSE(node::try_own(leaf, 1));
  EXPECT_EQ(node::try_steal(leaf, 1), node::already_stolen);
}

INSTANTIATE_TEST_SUITE_P(Progress, TrySteal,
                         ::testing::Values(steal_case{4, node::stolen, {4, 5}, {6, 9}},
                                           steal_case{2, node::stolen, {2, 4}, {5, 9}},
                                           // The larger half goes to the thief; the left child is empty.
                                           steal_case{8, node::stolen, {8, 7}, {8, 9}},
                                           // The owner's block is claimed already: one index left is taken.
                                           steal_case{9, node::stolen, {9, 8}, {9, 9}},
                                           // Everything is claimed.
                                           steal_case{10, node::nothing_to_steal, {}, {}},
                                           steal_case{ws_node_base::STOLEN, node::already_stolen, {}, {}}),
                         steal_name);

TEST(TrySteal, RoundsSplitPointsToTheStride) {
  ws_tree<void> tree(2, 2, 20, 3);  // indices 0, 3, ..., 18
  node* leaf = tree.root;
  EXPECT_EQ(leaf->progress.load(), 6u);  // the first block: indices 0 and 3
  ASSERT_EQ(node::try_steal(leaf, 2), node::stolen);
  // Rest [6, 19]: split between the multiples of 3 at 12.
  EXPECT_EQ(range_of(leaf->left.load()), (range{6, 11}));
  EXPECT_EQ(range_of(leaf->right.load()), (range{12, 18}));
  EXPECT_EQ(leaf->right.load()->progress.load(), 18u);  // the thief's first block: 12 and 15
}

TEST(ClaimEnd, CountsInStridesAndStopsPastTheLast) {
  ws_tree<void> tree(2, 1, 20, 3);
  const node* root = tree.root;
  EXPECT_EQ(root->claim_end(3, 2), 9u);
  EXPECT_EQ(root->claim_end(15, 2), 20u);  // 15 and 18, then the end
  EXPECT_EQ(root->claim_end(21, 2), 21u);  // nothing left
  // Near the top of the index range nothing overflows.
  ws_tree<void> huge(2, 1, ws_tree<void>::max_indices, std::uint64_t{1} << 62);
  EXPECT_EQ(huge.root->claim_end(0, 4), ws_tree<void>::max_indices);
}

TEST(TryOwn, TakesOnlyAnUnclaimedNodeAndClaimsItsFirstBlock) {
  ws_tree<void> tree(2, 1, 10);
  node* fresh = tree.get_next();
  fresh->init(4, 8, ws_node_base::UNCLAIMED, &tree);
  EXPECT_TRUE(node::try_own(fresh, 2));
  EXPECT_EQ(fresh->progress.load(), 6u);
  EXPECT_FALSE(node::try_own(fresh, 2));
  EXPECT_FALSE(node::try_own(tree.root, 2));  // the first participant's from the start
}

TEST(FindWorkInTree, StealsFromTheRootThenAlternatesBetweenChildren) {
  ws_tree<void> tree(4, 1, 100);
  // The root's owner has claimed [0, 0]: the thief takes [50, 99] and leaves [1, 49] unclaimed.
  node* stolen = tree.find_work_intree(tree.root, 1);
  ASSERT_NE(stolen, nullptr);
  EXPECT_EQ(range_of(stolen), (range{50, 99}));
  EXPECT_EQ(stolen, tree.root->right.load());

  // Creating the thief's child counted as a visit to the right: the left child comes first and is
  // owned.
  node* owned = tree.find_work_intree(tree.root, 1);
  EXPECT_EQ(range_of(owned), (range{1, 49}));
  EXPECT_EQ(owned->progress.load(), 2u);

  // A tie goes left: its owner has claimed [1, 1], so [2, 49] splits.
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{25, 49}));
  // Then the right's turn: its owner has claimed [50, 50].
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{75, 99}));

  // Finished leaves are passed over; only the unclaimed halves remain.
  for (node* done : {tree.root->left.load()->right.load(), stolen->right.load()}) done->set_complete();
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{2, 24}));
  EXPECT_EQ(range_of(tree.find_work_intree(tree.root, 1)), (range{51, 74}));
}

TEST(FindWorkInTree, MarksAnInternalNodeCompleteOnceBothChildrenAre) {
  ws_tree<void> tree(2, 1, 10);
  node* stolen = tree.find_work_intree(tree.root, 1);  // [5, 9], leaving [1, 4] unclaimed
  ASSERT_NE(stolen, nullptr);
  node* owned = tree.find_work_intree(tree.root, 1);
  ASSERT_NE(owned, nullptr);
  owned->set_complete();
  EXPECT_EQ(tree.find_work_intree(tree.root->left.load(), 1), nullptr);
  EXPECT_FALSE(tree.root->is_complete()) << "the right child still runs";
  stolen->set_complete();
  EXPECT_EQ(tree.find_work_intree(tree.root, 1), nullptr);
  EXPECT_TRUE(tree.root->is_complete());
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
// exactly once, and the tree accounts for every node it handed out. Some participants may never
// start: thieves then take their reserved leaves.
struct stress_case {
  std::size_t participants;
  std::uint64_t n;
  std::size_t claim_step;
  bool pre_split;
  std::size_t absent;      // the last participants, which never run
  std::size_t solo = 0;    // blocks participant 0 claims alone before it splits the rest for all
};

void PrintTo(const stress_case& c, std::ostream* out) {
  *out << "P" << c.participants << "_n" << c.n << "_B" << c.claim_step << (c.pre_split ? "_presplit" : "");
}

std::string stress_name(const ::testing::TestParamInfo<stress_case>& info) {
  const stress_case& c = info.param;
  return "P" + std::to_string(c.participants) + "_n" + std::to_string(c.n) + "_B" + std::to_string(c.claim_step) +
         (c.pre_split ? "_presplit" : "") + (c.absent != 0 ? "_absent" + std::to_string(c.absent) : "") +
         (c.solo != 0 ? "_solo" + std::to_string(c.solo) : "");
}

class ContractStress : public ::testing::TestWithParam<stress_case> {};

// Runs the claimed block [start, end) of n and the blocks it claims after it, doubling them, until
// n is exhausted or stolen; then searches on.
void run_owned(ws_tree<void>& tree, node* n, std::uint64_t start, std::uint64_t end,
               std::vector<std::atomic<std::uint8_t>>& runs, std::uint64_t& steals_seen) {
  const std::uint64_t step = tree.claim_step;
  node* const root = tree.root;
  while (n != nullptr) {
    std::uint64_t calls = step;
    bool stolen = false;
    for (;;) {
      for (std::uint64_t j = start; j < end; ++j) runs[j].fetch_add(1, std::memory_order_relaxed);
      if (end > n->last) break;
      calls = std::max<std::uint64_t>(step, std::min<std::uint64_t>(2 * calls, 64));
      const std::uint64_t next = n->claim_end(end, calls);
      if (!n->try_claim(end, next)) {
        stolen = true;
        break;
      }
      start = end;
      end = next;
    }
    if (stolen) {
      ++steals_seen;
      n = tree.find_work_intree(n, step);
      if (n == nullptr) n = tree.find_work_intree(root, step);
    } else {
      n->set_complete();
      n = tree.find_work_intree(root, step);
    }
    if (n != nullptr) {
      start = n->first;
      end = n->claim_end(n->first, step);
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
    std::atomic<bool> split{c.solo == 0};
    for (std::size_t k = 0; k < c.participants - c.absent; ++k) {
      threads.emplace_back([&, k] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        node* start = nullptr;
        std::uint64_t from = 0, to = 0;
        if (c.solo != 0 && k == 0) {
          // Alone on the root for a while, then the rest split for everybody.
          node* const root = tree.root;
          to = root->claim_end(0, c.claim_step);
          for (std::size_t block = 0; block < c.solo && to <= root->last; ++block) {
            for (std::uint64_t j = from; j < to; ++j) runs[j].fetch_add(1, std::memory_order_relaxed);
            const std::uint64_t next = root->claim_end(to, c.claim_step);
            EXPECT_TRUE(root->try_claim(to, next));
            from = to;
            to = next;
          }
          for (std::uint64_t j = from; j < to; ++j) runs[j].fetch_add(1, std::memory_order_relaxed);
          if (to <= root->last && root->last - to + 1 >= c.participants) {
            tree.split_rest_before_stealing(to, c.participants);
            start = tree.find_work_prealloc(0);
            from = to = start->first;
          } else {
            start = root;
            from = to;
          }
          split.store(true, std::memory_order_release);
        } else if (c.solo != 0) {
          while (!split.load(std::memory_order_acquire)) std::this_thread::yield();
          if (k < tree.preassigned_leaves) {
            start = tree.find_work_prealloc(k);
            from = to = start->first;
          } else if ((start = tree.find_work_intree(tree.root, c.claim_step)) != nullptr) {
            from = start->first;
            to = start->claim_end(start->first, c.claim_step);
          }
        } else if (k == 0) {
          start = c.pre_split ? tree.find_work_prealloc(0) : tree.root;
          from = 0;
          to = start->claim_end(0, c.claim_step);
        } else if (c.pre_split) {
          start = tree.find_work_prealloc(k);
          from = to = start->first;  // nothing claimed yet
        } else if ((start = tree.find_work_intree(tree.root, c.claim_step)) != nullptr) {
          from = start->first;
          to = start->claim_end(start->first, c.claim_step);
        }
        run_owned(tree, start, from, to, runs, noticed[k]);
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
  RecordProperty("owner_noticed_steals", static_cast<int>(owner_noticed_steals));
}

INSTANTIATE_TEST_SUITE_P(Loops, ContractStress,
                         ::testing::Values(stress_case{8, 8, 1, false, 0}, stress_case{8, 3, 1, false, 0},
                                           stress_case{8, krel_test::stress_size(20000), 1, false, 0},
                                           stress_case{6, krel_test::stress_size(20000), 7, false, 0},
                                           stress_case{8, krel_test::stress_size(20000), 1, true, 0},
                                           stress_case{7, krel_test::stress_size(20000), 3, true, 0},
                                           stress_case{16, krel_test::stress_size(50000), 3, false, 0},
                                           stress_case{15, 15, 1, true, 0},
                                           // Reserved leaves whose participants never come.
                                           stress_case{8, krel_test::stress_size(20000), 1, true, 5},
                                           stress_case{15, 40, 1, true, 14},
                                           // The loop's way: its master alone first, then the rest split.
                                           stress_case{8, krel_test::stress_size(20000), 1, false, 0, 9},
                                           stress_case{15, 200, 2, false, 0, 4},
                                           stress_case{6, krel_test::stress_size(20000), 3, false, 3, 20}),
                         stress_name);

}  // namespace

#include <krel/internal/patterns/ws_tree.hh>

#include <krel/events.hh>
#include <krel/internal/util/assert.hh>
#include <krel/internal/util/cpu_relax.hh>

#include <algorithm>
#include <memory>
#include <new>

namespace krel::internal {

namespace {

bool covers(const ws_node_slab* slab, std::uint64_t index) {
  return index >= slab->first_index && index - slab->first_index < ws_node_slab::node_count;
}

}  // namespace

ws_node_base::~ws_node_base() {}

ws_node<void>::~ws_node() {}

void ws_node<void>::init(std::uint64_t first_index, std::uint64_t last_index, std::uint64_t initial_progress,
                         ws_tree<void>* owner_tree) {
  left_visits.store(0, std::memory_order_relaxed);
  right_visits.store(0, std::memory_order_relaxed);
  preassigned = 0;
  first = first_index;
  last = last_index;
  progress.store(initial_progress, std::memory_order_relaxed);
  left.store(nullptr, std::memory_order_relaxed);
  right.store(nullptr, std::memory_order_relaxed);
  tree_link.store(reinterpret_cast<std::uintptr_t>(owner_tree), std::memory_order_relaxed);
}

std::uint64_t ws_node<void>::claim_end(std::uint64_t from, std::uint64_t calls) const {
  if (from > last) return from;
  const std::uint64_t stride = tree()->stride;
  // Counted in strides, so that nothing overflows near the top of the index range.
  if (calls > (last - from) / stride) return last + 1;
  return from + calls * stride;
}

// The acquire half makes the range of a node taken from a thief's split visible to its new owner
// (the thief published it with the release store of the child pointer, which the searcher has read).
bool ws_node<void>::try_own(ws_node<void>* node, std::size_t claim_step) {
  std::uint64_t expected = UNCLAIMED;
  return node->progress.load(std::memory_order_relaxed) == UNCLAIMED &&
         node->progress.compare_exchange_strong(expected, node->claim_end(node->first, claim_step),
                                                std::memory_order_acq_rel, std::memory_order_relaxed);
}

int ws_node<void>::try_steal(ws_node<void>* node, std::size_t claim_step) {
  ws_tree<void>* const tree = node->tree();
  const std::uint64_t stride = tree->stride;
  std::uint64_t p = node->progress.load(std::memory_order_acquire);
  for (;;) {
    if (p == STOLEN) return already_stolen;
    // A node nobody owns is owned, not stolen from; a node whose every index is claimed has nothing.
    if (p == UNCLAIMED || p > node->last) return nothing_to_steal;
    // A rest too small to pay for its steal stays with its owner (ws_tree::smallest_steal).
    if (p != node->first && (node->last - p) / stride + 1 < tree->smallest_steal.load(std::memory_order_relaxed))
      return nothing_to_steal;
    if (node->progress.compare_exchange_weak(p, STOLEN, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }

  // [p, last] is the thief's: the owner claims nothing more here. p lies on a stride and is above 0,
  // whose block the loop's first participant holds from the start.
  const std::uint64_t split_last = node->last - node->last % stride;
  const std::uint64_t middle = p + (split_last - p) / (2 * stride) * stride;
  ws_node<void>* const left = tree->get_next();
  left->init(p, middle - 1, UNCLAIMED, tree);
  node->left.store(left, std::memory_order_release);
  ws_node<void>* const right = tree->get_next();
  right->init(middle, split_last, 0, tree);
  right->progress.store(right->claim_end(middle, claim_step), std::memory_order_relaxed);
  node->right_visits.store(node->right_visits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  node->right.store(right, std::memory_order_release);
  return stolen;
}

ws_tree_base::~ws_tree_base() {}

ws_tree<void>::ws_tree(std::size_t participants, std::size_t step, std::uint64_t n, std::uint64_t index_stride)
    : workers(participants), claim_step(step), root(nullptr), stride(index_stride) {
  KREL_ASSERT(n >= 1 && n <= max_indices && step >= 1 && index_stride >= 1,
              "a tree covers at least one index and at most max_indices; claim step and stride are at least one");
  root = get_next();
  root->init(0, n - 1, 0, this);
  root->progress.store(root->claim_end(0, step), std::memory_order_relaxed);
}

ws_tree<void>::~ws_tree() { destroy_node_pool(); }

void ws_tree<void>::destroy_node_pool() {
  ws_node_slab* overflow = m_inline_slab.next.exchange(nullptr, std::memory_order_acquire);
  while (overflow != nullptr) {
    ws_node_slab* const next = overflow->next.load(std::memory_order_acquire);
    for (std::uint64_t entry = ws_node_slab::node_count; entry-- > 0;) overflow->node(entry)->~ws_node();
    delete overflow;
    overflow = next;
  }
  // Every index of the inline slab that was handed out was constructed: that slab is never waited for.
  const std::uint64_t inline_nodes = std::min(m_node_counter.load(std::memory_order_relaxed), ws_node_slab::node_count);
  for (std::uint64_t entry = inline_nodes; entry-- > 0;) m_inline_slab.node(entry)->~ws_node();
}

ws_node_slab* ws_tree<void>::wait_for_slab(std::uint64_t index) {
  for (;;) {
    for (ws_node_slab* slab = &m_inline_slab; slab != nullptr; slab = slab->next.load(std::memory_order_acquire)) {
      if (covers(slab, index)) return slab;
    }
    // The participant adding the slab ran out of memory: nobody will link it.
    if (m_pool_exhausted.load(std::memory_order_acquire)) throw std::bad_alloc();
    cpu_relax();
  }
}

ws_node<void>* ws_tree<void>::get_next() {
  const std::uint64_t index = m_node_counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t entry = index % ws_node_slab::node_count;
  ws_node<void>* node;
  if (index < ws_node_slab::node_count) {
    node = new (m_inline_slab.node(entry)) ws_node<void>();
  } else if (ws_node_slab* const current = m_current_slab.load(std::memory_order_acquire); covers(current, index)) {
    node = current->node(entry);
  } else if (entry != 0) {
    // Another participant is adding the slab of this index.
    node = wait_for_slab(index)->node(entry);
  } else {
    std::unique_ptr<ws_node_slab> added;
    try {
      added = std::make_unique<ws_node_slab>();
      for (std::uint64_t fresh = 0; fresh < ws_node_slab::node_count; ++fresh) new (added->node(fresh)) ws_node<void>();
      added->first_index = index;
      ws_node_slab* const previous = covers(current, index - 1) ? current : wait_for_slab(index - 1);
      previous->next.store(added.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
      // Never linked: its nodes need no destructor, and the slab goes with the pointer.
      m_pool_exhausted.store(true, std::memory_order_release);
      throw;
    }
    ws_node_slab* const linked = added.release();
    m_current_slab.store(linked, std::memory_order_release);
    log::fire_event_noexcept<krel::events::tree_pool_new_slab>();
    node = linked->node(0);
  }
  log::fire_event_noexcept<krel::events::tree_pool_node_taken>();
  return node;
}

void ws_tree<void>::split_tree_before_stealing(std::size_t k) {
  if (k <= 1) return;
  set_reserved_leaves(k);
  split_for(root, root->first, k, true);
}

void ws_tree<void>::split_rest_before_stealing(std::uint64_t claimed, std::size_t k) {
  KREL_ASSERT(root->is_leaf() && claimed <= root->last && k >= 2,
              "the rest of a root that its owner alone uses goes to two participants or more");
  // The owner gives up its claims on the rest as a thief would take it; nobody else is there.
  root->progress.store(ws_node_base::STOLEN, std::memory_order_relaxed);
  set_reserved_leaves(k);
  split_for(root, claimed, k, false);
}

void ws_tree<void>::set_reserved_leaves(std::uint64_t k) {
  preassigned_leaves = k;
  // The longest path: ceil(log2 k) levels.
  depth = 0;
  for (std::uint64_t covered = 1; covered < k; covered *= 2) ++depth;
}

void ws_tree<void>::split_for(ws_node<void>* node, std::uint64_t from, std::uint64_t participants, bool leftmost) {
  if (participants == 1) {
    node->preassigned = 1;
    // The leftmost leaf of the pre-split starts at index 0, whose first block the loop's first
    // participant holds.
    node->progress.store(leftmost ? node->claim_end(node->first, claim_step) : node->first,
                         std::memory_order_relaxed);
    return;
  }
  const std::uint64_t left_participants = (participants + 1) / 2;
  // The indices of [from, last] on the stride, shared in proportion to the participants, the
  // larger part to the left. A split comes only with at least as many indices as participants, so
  // that every reserved leaf gets one.
  KREL_ASSERT(from <= node->last, "a node shared by participants holds an index for each of them");
  const std::uint64_t calls = (node->last - from) / stride + 1;
  const auto scaled = static_cast<unsigned __int128>(calls) * left_participants;
  const auto left_calls = static_cast<std::uint64_t>((scaled + participants - 1) / participants);
  const std::uint64_t right_first = from + left_calls * stride;
  ws_node<void>* const left = get_next();
  left->init(from, right_first - 1, from, this);
  ws_node<void>* const right = get_next();
  right->init(right_first, node->last, right_first, this);
  node->left.store(left, std::memory_order_release);
  node->right.store(right, std::memory_order_release);
  split_for(left, from, left_participants, leftmost);
  split_for(right, right_first, participants / 2, false);
}

ws_node<void>* ws_tree<void>::find_work_prealloc(std::size_t k) const {
  ws_node<void>* node = root;
  for (std::uint64_t participants = preassigned_leaves; participants > 1; k /= 2) {
    if (k % 2 == 0) {
      node = node->left.load(std::memory_order_acquire);
      participants = (participants + 1) / 2;
    } else {
      node = node->right.load(std::memory_order_acquire);
      participants /= 2;
    }
  }
  return node;
}

ws_node<void>* ws_tree<void>::find_work_intree(ws_node<void>* node, std::size_t step) {
  if (node == nullptr || node->is_complete()) return nullptr;
  if (node->is_leaf()) {
    if (ws_node<void>::try_own(node, step)) return node;
    switch (ws_node<void>::try_steal(node, step)) {
      case ws_node<void>::stolen:
        return node->right.load(std::memory_order_acquire);
      case ws_node<void>::nothing_to_steal:
        return nullptr;
      default:
        break;  // the children, once visible, hold the rest of the range
    }
  }
  // Entering a child first raises its counter, so successive searches alternate; ties go left.
  ws_node<void>* const left = node->left.load(std::memory_order_acquire);
  ws_node<void>* const right = node->right.load(std::memory_order_acquire);
  const std::uint16_t left_count = node->left_visits.load(std::memory_order_relaxed);
  const std::uint16_t right_count = node->right_visits.load(std::memory_order_relaxed);
  ws_node<void>* first_choice = left;
  ws_node<void>* second_choice = right;
  if (left_count <= right_count) {
    node->left_visits.store(left_count + 1, std::memory_order_relaxed);
  } else {
    node->right_visits.store(right_count + 1, std::memory_order_relaxed);
    first_choice = right;
    second_choice = left;
  }
  if (ws_node<void>* found = find_work_intree(first_choice, step)) return found;
  if (ws_node<void>* found = find_work_intree(second_choice, step)) return found;
  // Nothing below can become work again once both children are complete. (Either pointer may have
  // been read before a thief stored it.)
  if (left != nullptr && right != nullptr && left->is_complete() && right->is_complete()) node->set_complete();
  return nullptr;
}

}  // namespace krel::internal

#include <krel/internal/patterns/ws_tree.hh>

#include <krel/events.hh>
#include <krel/internal/util/assert.hh>
#include <krel/internal/util/cpu_relax.hh>

#include <new>

namespace krel::internal {

namespace {

std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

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

// The acquire half makes the range of a node taken from a thief's split visible to its new owner
// (the thief published it with the release store of the child pointer, which the searcher has read).
bool ws_node<void>::try_own(ws_node<void>* node) {
  std::uint64_t expected = UNCLAIMED;
  return node->progress.load(std::memory_order_relaxed) == UNCLAIMED &&
         node->progress.compare_exchange_strong(expected, node->first, std::memory_order_acq_rel,
                                                std::memory_order_relaxed);
}

int ws_node<void>::try_steal(ws_node<void>* node, std::size_t claim_step) {
  const std::uint64_t stride = node->tree()->stride;
  std::uint64_t p = node->progress.load(std::memory_order_acquire);
  std::uint64_t split_start;
  for (;;) {
    if (p == STOLEN || p == claim_step - 1) return already_stolen;
    // A node nobody owns is owned, not stolen from.
    if (p == UNCLAIMED) return nothing_to_steal;
    split_start = round_up(p + claim_step, stride);
    // The owner is on its final block, or fewer than two strides remain after it.
    if (p + claim_step >= node->last || split_start > node->last || node->last + 1 - split_start < 2 * stride)
      return nothing_to_steal;
    if (node->progress.compare_exchange_weak(p, STOLEN, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }

  // The owner runs no block at or after split_start from here on: its next addition tells it of
  // the steal.
  ws_tree<void>* const tree = node->tree();
  const std::uint64_t split_last = node->last - node->last % stride;
  const std::uint64_t middle = split_start + (split_last - split_start) / (2 * stride) * stride;
  ws_node<void>* const left = tree->get_next();
  left->init(split_start, middle - 1, UNCLAIMED, tree);
  node->left.store(left, std::memory_order_release);
  ws_node<void>* const right = tree->get_next();
  right->init(middle, split_last, middle, tree);
  node->right_visits.store(node->right_visits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  node->right.store(right, std::memory_order_release);
  return stolen;
}

ws_tree_base::~ws_tree_base() {}

ws_tree<void>::ws_tree(std::size_t participants, std::size_t step, std::uint64_t n, std::uint64_t index_stride)
    : workers(participants), claim_step(step), root(nullptr), stride(index_stride) {
  KREL_ASSERT(n >= 1 && step >= 1 && index_stride >= 1, "a tree covers at least one index, claim step and stride "
                                                        "are at least one");
  root = get_next();
  root->init(0, n - 1, step, this);
}

ws_tree<void>::~ws_tree() { destroy_node_pool(&m_inline_slab); }

void ws_tree<void>::destroy_node_pool(ws_node_slab* inline_slab) {
  ws_node_slab* overflow = inline_slab->next.exchange(nullptr, std::memory_order_acquire);
  while (overflow != nullptr) {
    ws_node_slab* const next = overflow->next.load(std::memory_order_acquire);
    delete overflow;
    overflow = next;
  }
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
  ws_node_slab* const current = m_current_slab.load(std::memory_order_acquire);
  ws_node<void>* node;
  if (covers(current, index)) {
    node = &current->nodes[entry];
  } else if (entry != 0) {
    // Another participant is adding the slab of this index.
    node = &wait_for_slab(index)->nodes[entry];
  } else {
    ws_node_slab* added;
    try {
      added = new ws_node_slab;
      added->first_index = index;
      ws_node_slab* const previous = covers(current, index - 1) ? current : wait_for_slab(index - 1);
      previous->next.store(added, std::memory_order_release);
    } catch (const std::bad_alloc&) {
      m_pool_exhausted.store(true, std::memory_order_release);
      throw;
    }
    m_current_slab.store(added, std::memory_order_release);
    log::fire_event_noexcept<krel::events::tree_pool_new_slab>();
    node = &added->nodes[0];
  }
  log::fire_event_noexcept<krel::events::tree_pool_node_taken>();
  return node;
}

ws_node<void>* ws_tree<void>::node_at(std::uint64_t index) {
  ws_node_slab* slab = &m_inline_slab;
  while (!covers(slab, index)) slab = slab->next.load(std::memory_order_acquire);
  return &slab->nodes[index % ws_node_slab::node_count];
}

void ws_tree<void>::split_tree_before_stealing(std::size_t k) {
  if (k <= 1) return;
  std::uint64_t level_start = 0;
  for (;;) {
    const bool last_level = k <= 3;
    for (std::uint64_t j = 0; j < preassigned_leaves; ++j) {
      ws_node<void>* const node = node_at(level_start + j);
      ws_node<void>* const left = get_next();
      ws_node<void>* const right = get_next();
      if (node->first <= node->last) {
        const std::uint64_t middle = node->first + (node->last - node->first) / 2;
        const std::uint64_t right_first = node->first + round_up(middle + 1 - node->first, stride);
        left->init(node->first, middle, node->first, this);
        right->init(right_first, node->last, right_first, this);
      } else {
        left->init(node->first, node->last, node->first, this);
        right->init(node->first, node->last, node->first, this);
      }
      if (last_level) {
        left->preassigned = 1;
        right->preassigned = 1;
        // The leftmost leaf starts at index 0, whose first block the loop's first participant runs
        // without claiming it.
        if (j == 0) left->progress.fetch_add(claim_step, std::memory_order_relaxed);
      }
      node->left.store(left, std::memory_order_release);
      node->right.store(right, std::memory_order_release);
    }
    level_start += preassigned_leaves;
    preassigned_leaves *= 2;
    depth += 1;
    k /= 2;
    if (k == 1) return;
  }
}

ws_node<void>* ws_tree<void>::find_work_intree(ws_node<void>* node, std::size_t step) {
  if (node == nullptr || node->is_complete()) return nullptr;
  if (node->is_leaf() && !node->preassigned) {
    if (ws_node<void>::try_own(node)) return node;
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
  return find_work_intree(second_choice, step);
}

ws_node<void>* ws_tree<void>::find_work_prealloc(std::size_t k) const {
  ws_node<void>* node = root;
  for (std::uint64_t level = 0; level < depth; ++level, k >>= 1)
    node = (k & 1) != 0 ? node->right.load(std::memory_order_acquire) : node->left.load(std::memory_order_acquire);
  return node;
}

}  // namespace krel::internal

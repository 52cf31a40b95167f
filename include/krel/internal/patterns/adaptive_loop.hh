#pragma once

// The adaptive parallel loop: a body runs once for every index of a range on up to P participants,
// the calling thread (which runs the master task inline) and P - 1 worker tasks sent to the runtime.
// The participants share one adaptive_steal_strategy, which holds the loop's group, the body and the
// work-stealing tree (ws_tree.hh) that divides the range among them while they run; each takes a
// leaf, runs it block by block under the tree's owner contract and then searches the tree for more
// until none is left. The caller returns once every task of the loop's group has finished and
// rethrows what the bodies threw.
//
//   pfor_each_dispatcher<int, decltype(body)>::dispatch(nullptr, 0, n, body, 1, pattern::tuner());
//
// A loop started inside a loop body (a task with the pfor attribute) runs serially on the calling
// thread: every task of a loop carries that attribute.

#include <krel/internal/legacy/group.hh>
#include <krel/internal/patterns/ws_tree.hh>
#include <krel/internal/scheduler/placement.hh>
#include <krel/internal/scheduler/send_to_runtime.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/events.hh>
#include <krel/tuner.hh>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

namespace krel::internal {

enum class Policy : std::uint32_t { adaptive_steal = 1 };

template <typename Result, typename Index, typename Body, Policy policy>
class adaptive_steal_strategy;

// The shared state of one loop. Allocated by the dispatcher; every holder (the dispatcher while it
// runs, each task's body, each participant while it runs) keeps one reference, and the last release
// destroys the tree, then drops the group reference.
template <typename Body>
class adaptive_steal_strategy<void, std::size_t, Body, Policy::adaptive_steal> {
 public:
  adaptive_steal_strategy(krel_shared_ptr<group> loop_group, Body body, std::size_t participants,
                          std::size_t claim_step, std::uint64_t n, std::uint64_t stride)
      : m_group(std::move(loop_group)), m_body(std::move(body)), m_tree(participants, claim_step, n, stride) {}

  adaptive_steal_strategy(const adaptive_steal_strategy&) = delete;
  adaptive_steal_strategy& operator=(const adaptive_steal_strategy&) = delete;

  void ref() {
    const std::uint32_t count = m_reference_count.fetch_add(1, std::memory_order_relaxed) + 1;
    log::fire_event_noexcept<krel::events::object_ref_count_changed>(this, count);
  }
  // The acquire-release decrement orders every holder's use before the destruction.
  void unref() {
    const std::uint32_t count = m_reference_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    log::fire_event_noexcept<krel::events::object_ref_count_changed>(this, count);
    if (count == 0) delete this;
  }

  group* loop_group() const { return m_group.get(); }
  std::size_t participants() const { return m_tree.workers; }

  // Before any participant runs.
  void split_before_stealing() {
    m_tree.split_tree_before_stealing(m_tree.workers);
    m_pre_split = true;
  }

  // Participant k's share: its reserved leaf (after a pre-split), the root (the master) or what a
  // search finds, then whatever later searches find.
  void participate(std::size_t k) {
    const krel_shared_ptr<adaptive_steal_strategy> hold(this);
    ws_node<void>* const root = m_tree.root;
    const std::uint64_t claim_step = m_tree.claim_step;
    ws_node<void>* node;
    if (m_pre_split && k < m_tree.preassigned_leaves) {
      node = m_tree.find_work_prealloc(k);
    } else if (k != 0) {
      node = m_tree.find_work_intree(root, claim_step);
    } else {
      node = root;
    }
    while (node != nullptr) {
      if (node->is_empty()) {
        node->set_complete();
        node = m_tree.find_work_intree(root, claim_step);
      } else {
        node = run_owned_node(node);
      }
    }
  }

 private:
  // Runs the node under the owner contract; returns where the participant goes on.
  ws_node<void>* run_owned_node(ws_node<void>* node) {
    const std::uint64_t claim_step = m_tree.claim_step;
    const std::uint64_t last = node->last;
    std::uint64_t i = node->first;
    if (i == m_tree.root->first) {
      // Index 0's block was taken when the tree was built: the node's progress already names the
      // block after it.
      run_block(i, last);
      if (last - i < claim_step) {
        node->set_complete();
        return m_tree.find_work_intree(m_tree.root, claim_step);
      }
      i += claim_step;
    }
    if (node->preassigned || m_tree.workers == 1) {
      // Nobody but this owner ever reads the progress of a reserved leaf, or of any node when the
      // owner is the only participant: no thief can interfere, so the rest of the leaf runs in one
      // go, the same indices in the same order, without the per-block additions.
      run_range(i, last);
      node->set_complete();
      return m_tree.find_work_intree(m_tree.root, claim_step);
    }
    for (;;) {
      run_block(i, last);
      // Exactly-once rests on the progress word's single order of modifications alone: relaxed.
      if (node->progress.fetch_add(claim_step, std::memory_order_relaxed) != i) {
        // Stolen: the blocks after this one belong to the node's children.
        return m_tree.find_work_intree(node, claim_step);
      }
      if (last - i < claim_step) break;
      i += claim_step;
    }
    node->set_complete();
    return m_tree.find_work_intree(m_tree.root, claim_step);
  }

  // The block [start, min(start + B - 1, last)].
  void run_block(std::uint64_t start, std::uint64_t last) {
    run_range(start, last - start < m_tree.claim_step ? last : start + m_tree.claim_step - 1);
  }

  // The indices of [start, end] that are multiples of the stride.
  void run_range(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t stride = m_tree.stride;
    if (stride == 1) {
      for (std::uint64_t index = start; index <= end; ++index) m_body(index);
      return;
    }
    for (std::uint64_t index = (start + stride - 1) / stride * stride; index <= end; index += stride) m_body(index);
  }

  ~adaptive_steal_strategy() = default;

  krel_shared_ptr<group> m_group;
  Body m_body;
  bool m_pre_split = false;
  ws_tree<void> m_tree;
  // Changed by every holder, only by atomic read-modify-writes.
  std::atomic<std::uint32_t> m_reference_count{0};
};

// Creates the master and the P - 1 worker tasks, starts the workers, runs the master inline and
// returns when it has finished (the workers may still run). A failure to create a worker still runs
// the master; it is rethrown afterwards.
template <typename Strategy>
void execute_master_task(const krel_shared_ptr<Strategy>& strategy) {
  group* const loop_group = strategy->loop_group();
  const std::size_t participants = strategy->participants();
  const krel_shared_ptr<task> master = krel_shared_ptr<task>::adopt(make_cputask_with_state(
      task_state::initial_unlaunched, task_attr::pfor | task_attr::inlined, [held = strategy] { held->participate(0); }));

  std::exception_ptr creation_failure;
  try {
    const legacy::task_attrs worker_attributes = legacy::add_attr(task_attr::pfor, task_attr_anonymous{});
    for (std::size_t k = 1; k < participants; ++k) {
      task* const worker =
          make_cputask(worker_attributes, [held = strategy, k] { held->participate(k); }, loop_group);
      loop_group->inc_task_counter();
      send_to_runtime(worker, nullptr, false, nullptr);
    }
  } catch (...) {
    creation_failure = std::current_exception();
  }
  notify_all(participants - 1);

  master->set_launched(true);
  master->join_group(loop_group, false);
  if (task* const current = current_task(); current != nullptr && current->owner() != nullptr)
    master->set_owner(current->owner());
  master->execute(nullptr, 0);
  if (creation_failure) std::rethrow_exception(creation_failure);
}

// Inside a loop body, with a group: the whole range serially, as one inline task of the group.
template <typename Body>
void pfor_each_dynamic(const krel_shared_ptr<group>& g, std::size_t first, std::size_t last, Body&& body,
                       std::size_t stride, const pattern::tuner&) {
  const krel_shared_ptr<task> serial = krel_shared_ptr<task>::adopt(make_cputask_with_state(
      task_state::initial_unlaunched, task_attr::pfor | task_attr::inlined,
      [first, last, stride, run = std::forward<Body>(body)]() mutable {
        for (std::size_t i = first; i < last; i += stride) run(i);
      }));
  serial->set_launched(true);
  serial->join_group(g.get(), false);
  if (task* const current = current_task(); current != nullptr) serial->set_owner(current->owner());
  serial->execute(nullptr, 0);
}

// The loop's body as the tree sees it: tree index i is the caller's index first + i, which lies
// in [first, last) (computed unsigned, where it cannot overflow).
template <typename Index, typename Body>
struct offset_body {
  using unsigned_index = std::make_unsigned_t<Index>;
  Body body;
  Index first;
  void operator()(std::uint64_t i) {
    body(static_cast<Index>(static_cast<unsigned_index>(first) + static_cast<unsigned_index>(i)));
  }
};

template <typename Index, typename Body, typename Generic = std::integral_constant<bool, false>>
struct pfor_each_dispatcher {
  // Runs body(i) for i = first, first + stride, ... below last and returns when every call has
  // returned; rethrows what the calls threw (several as an aggregate_exception). An empty range
  // (last <= first) does nothing.
  static void dispatch(const krel_shared_ptr<group>& g, Index first, Index last, Body f, std::size_t stride,
                       const pattern::tuner& tuning) {
    if (!(first < last)) return;
    const std::uint64_t n = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const std::uint64_t step = std::max<std::uint64_t>(stride, 1);
    offset_body<Index, Body> body{std::move(f), first};

    if (task* const current = current_task(); current != nullptr && current->has_attribute(task_attr::pfor)) {
      if (!g) {
        for (std::uint64_t i = 0; i < n; i += step) body(i);
      } else {
        pfor_each_dynamic(g, 0, n, std::move(body), step, tuning);
      }
      return;
    }

    krel_shared_ptr<group> loop_group = legacy::create_group();
    if (g) loop_group = legacy::intersect(g, loop_group);
    const std::uint64_t participants = std::max<std::uint64_t>(tuning.degree_of_concurrency, 1);
    const std::uint64_t claim_step = std::max<std::uint64_t>(tuning.chunk_size, 1);
    using strategy_type = adaptive_steal_strategy<void, std::size_t, offset_body<Index, Body>, Policy::adaptive_steal>;
    krel_shared_ptr<strategy_type> strategy(
        new strategy_type(loop_group, std::move(body), participants, claim_step, n, step));
    if (n > participants && participants > 1) strategy->split_before_stealing();

    std::exception_ptr start_failure;
    try {
      execute_master_task(strategy);
    } catch (...) {
      start_failure = std::current_exception();
    }
    strategy.reset();
    legacy::spin_wait_for(loop_group);
    if (start_failure) std::rethrow_exception(start_failure);
  }
};

}  // namespace krel::internal

#pragma once

// The adaptive parallel loop: a body runs once for every index of a range on up to P participants,
// the calling thread (which runs the master task inline) and worker tasks sent to the runtime. The
// participants share one adaptive_steal_strategy, which holds the loop's group, the body and the
// work-stealing tree (ws_tree.hh) that divides the range among them while they run: each takes its
// reserved leaf, runs it in blocks that it claims one after the other, and then searches the tree
// for more (a leaf nobody owns, or the unclaimed rest of anybody's) until none is left. The caller
// returns once every index has run, and rethrows what the bodies threw.
//
//   pfor_each_dispatcher<int, decltype(body)>::dispatch(nullptr, 0, n, body, 1, pattern::tuner());
//
// A loop started inside a loop body (a task with the pfor attribute) runs serially on the calling
// thread: every task of a loop carries that attribute.

#include <krel/internal/legacy/group.hh>
#include <krel/internal/patterns/live_loop_tasks.hh>
#include <krel/internal/patterns/ws_tree.hh>
#include <krel/internal/scheduler/placement.hh>
#include <krel/internal/scheduler/send_to_runtime.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/exception_state.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/internal/util/krel_shared_ptr.hh>
#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/tuner.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace krel::internal {

enum class Policy : std::uint32_t { adaptive_steal = 1 };

// Calls body(i) for i = start, start + stride, ... below end, where start < end; returns how many.
// The last index is told by what is left after it, never by an index past end, which could wrap.
template <typename Body>
std::uint64_t run_serially(std::uint64_t start, std::uint64_t end, std::uint64_t stride, Body& body) {
  std::uint64_t count = 0;
  for (std::uint64_t index = start;; index += stride) {
    body(index);
    ++count;
    if (end - index <= stride) return count;
  }
}

template <typename Result, typename Index, typename Body, Policy policy>
class adaptive_steal_strategy;

// The shared state of one loop. Allocated by the dispatcher; every holder (the dispatcher while it
// runs, each task's body, each participant while it runs) keeps one reference, and the last release
// destroys the tree, then drops the group reference.
//
// The master starts alone, owning the whole range, and sends worker tasks once the loop has run
// for a moment: as many as the rest of the range, at the pace of the master's last block, gives
// enough work to pay for sending and starting them, P - 1 at most. The first time, the unclaimed
// rest is split into a reserved leaf for the master and for each of them (the pre-split, before any
// of them runs). While some are unsent the master reckons again after each block, so that a loop
// whose bodies grow heavier gets more; those come as thieves. A loop that is done within the moment
// costs no worker task at all. The master makes two tasks at most each time; each sends on the rest
// of its share of them when it starts (send).
//
// The caller returns once every index has run, also while worker tasks it sent are still queued:
// such a task starts later, finds the tree exhausted and touches nothing but this object, which its
// reference keeps; it sends nobody on. Each is counted in live_loop_tasks() until it ends, so that
// shut-down lets it end first. The body, though, is destroyed by the caller before it returns, as
// every copy a loop makes of it, so that what the body holds is released where the caller expects
// it.
template <typename Body>
class adaptive_steal_strategy<void, std::size_t, Body, Policy::adaptive_steal> {
 public:
  using clock = std::chrono::steady_clock;

  // How long an owner's block should take: long enough that the claim (a compare-and-swap and a
  // look at the clock) costs nothing beside it, short enough that a participant left without work
  // at the end waits for no long block of another's. Blocks double while they take less than half
  // of it and halve when they take more; they never hold more than max_block indices, nor more
  // than half of what the node has left, so that a thief always finds half of it.
  static constexpr clock::duration block_time = std::chrono::microseconds(8);
  static constexpr std::uint64_t max_block = std::uint64_t{1} << 16;
  // How long the master runs alone before it sends any worker task, and the work, at the master's
  // pace, that pays for sending and starting one.
  static constexpr clock::duration solo_time = std::chrono::microseconds(1);
  static constexpr clock::duration work_per_worker_task = std::chrono::microseconds(2);
  // The shortest block whose time tells the master's pace: the clock's own cost, some tens of
  // nanoseconds, is small beside it, and so are the claims of the master's first, tiny blocks.
  static constexpr clock::duration pace_time = std::chrono::nanoseconds(500);
  // The least work, at the master's pace, that a thief splits off an owner's rest: a steal costs
  // the thief and the owner cache misses on the nodes, a microsecond or so in all.
  static constexpr clock::duration smallest_steal_time = std::chrono::microseconds(2);
  // The rest's time, per worker task sent, from which the master wakes a sleeper for each task.
  // Below it, one wake is enough: a waking costs the master a system call, and the rest is short.
  static constexpr clock::duration wake_all_time = std::chrono::microseconds(100);

  // `participants` (at least 1) counts the caller and the worker tasks the loop may have;
  // `cancelable` tells whether the loop's group lies below a group of the caller's, the only way it
  // can be canceled.
  adaptive_steal_strategy(krel_shared_ptr<group> loop_group, bool cancelable, Body body, std::size_t participants,
                          std::size_t claim_step, std::uint64_t n, std::uint64_t stride)
      : m_group(std::move(loop_group)),
        m_cancelable(cancelable),
        m_body(std::in_place, std::move(body)),
        m_tree(participants, claim_step, n, stride),
        m_calls((n - 1) / stride + 1),
        m_unsent(participants - 1) {}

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

  // The body of the master (k = 0) and of worker task k, which first sends the worker tasks of
  // participants k + 1 to k + span - 1: the master's root, or participant k's reserved leaf (or what
  // a search finds, for a worker task sent after the pre-split), then whatever searches find, until
  // the tree is exhausted or the loop's group is canceled.
  void participate(std::size_t k, std::uint64_t span) {
    const krel_shared_ptr<adaptive_steal_strategy> hold(this);
    participant self{k == 0 && participants() > 1, k == 0 ? m_start : clock::now(), m_tree.claim_step};
    if (k == 0) {
      // The caller's own thread: read there after the master has run.
      m_master_started = true;
    } else {
      // Relaxed: read by the caller after its wait on the loop's group, which orders it.
      m_helpers_started.fetch_add(1, std::memory_order_relaxed);
      // A task that starts once every index has run sends nobody: they would find nothing.
      if (span > 1 && !ran_every_index() && !canceled()) send(k + 1, span - 1, sleepers_to_wake::one_per_task);
    }
    try {
      run_from(self, first_claim(k));
    } catch (...) {
      // The caller then waits for every task of the loop, and the group holds the exception. The
      // others go on without the thrower, as they would have had they all been sent at the start:
      // the worker tasks not sent yet come as thieves, for the thrower's rest among the rest.
      m_failed.store(true, std::memory_order_release);
      if (self.sends) {
        send(first_unsent(), m_unsent, sleepers_to_wake::one_per_task);
        m_unsent = 0;
      }
      throw;
    }
  }

  // Called by the caller once the master has run: returns when every index has run, or rethrows
  // what kept some from running. `master_in_group` tells whether the master task joined the loop's
  // group (it does not when the group was canceled already).
  void await(bool master_in_group) {
    // Most loops end here: the other participants are finishing their last blocks.
    for (int poll = 0; poll < finish_polls; ++poll) {
      if (ran_every_index()) {
        release_body();
        return;
      }
      if (m_failed.load(std::memory_order_relaxed) || canceled()) break;
      cpu_relax();
    }
    std::vector<std::exception_ptr> collected;
    try {
      legacy::spin_wait_for(m_group);
    } catch (const aggregate_exception& all) {
      collected = all.get_exceptions();
    } catch (...) {
      collected.push_back(std::current_exception());
    }
    release_body();
    // Every task of the loop has finished. One that never ran its body (canceled before it started,
    // or never queued for want of memory) left a canceled_exception in the group: that says nothing
    // about the indices, which the count below decides. All canceled_exceptions are alike, so
    // dropping that many of them, whichever, leaves exactly what the bodies threw.
    std::uint64_t never_started = m_helpers.load(std::memory_order_relaxed) -
                                  m_helpers_started.load(std::memory_order_relaxed) +
                                  (master_in_group && !m_master_started ? 1 : 0);
    exception_state thrown;
    for (const std::exception_ptr& error : collected) {
      if (never_started > 0 && is_cancellation(error)) {
        --never_started;
        continue;
      }
      thrown.add(error);
    }
    thrown.rethrow();
    if (m_done.load(std::memory_order_acquire) != m_calls) throw canceled_exception();
  }

 private:
  // The polls of the caller's wait for the other participants' last blocks before it waits on the
  // group, which also waits for worker tasks that have not started.
  static constexpr int finish_polls = 1 << 14;

  // What a participant knows of itself: whether it sends worker tasks (the master, while some are
  // unsent), and when it last looked at the clock (at the end of its last block).
  struct participant {
    bool sends;
    clock::time_point last_look;
    // The size of the last block it ran, which the next node it finds starts from: a participant
    // that moves on keeps the pace it found, instead of growing again from the claim step.
    std::uint64_t calls;
  };

  // A participant's current claim: it runs [start, end) of the node.
  struct claim {
    ws_node<void>* node;
    std::uint64_t start;
    std::uint64_t end;
  };

  bool canceled() const { return m_cancelable && m_group->is_canceled(); }

  // The number of the first participant whose worker task the master has not sent: they are sent
  // in order, from 1.
  std::uint64_t first_unsent() const { return participants() - m_unsent; }

  // How many sleeping workers a sender wakes: one for each task it made, or one in all, when the
  // rest is short beside what waking costs the sender (a worker that steals one of the tasks and
  // leaves more behind wakes the next).
  enum class sleepers_to_wake { one_per_task, one };

  // Once every index has run, or every task of the loop has finished, no participant calls the
  // body any more: a participant still running finds nothing left to claim. The calls that ran
  // happen before (the count's release and acquire, or the group's wait).
  void release_body() { m_body.reset(); }

  bool ran_every_index() const {
    // Acquire: the bodies' writes, published with each participant's count, reach the caller.
    return m_done.load(std::memory_order_acquire) == m_calls && !m_failed.load(std::memory_order_acquire);
  }

  static bool is_cancellation(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const canceled_exception&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // A node a search found comes with its first block claimed.
  claim found(ws_node<void>* node, std::uint64_t step) const {
    if (node == nullptr) return {nullptr, 0, 0};
    return {node, node->first, node->claim_end(node->first, step)};
  }

  claim first_claim(std::size_t k) {
    // The master's first block was claimed when the tree was built.
    if (k == 0) return found(m_tree.root, m_tree.claim_step);
    if (k < m_tree.preassigned_leaves) return reserved_leaf(k);
    return found(m_tree.find_work_intree(m_tree.root, m_tree.claim_step), m_tree.claim_step);
  }

  // Participant k's reserved leaf, with nothing claimed yet (a thief may have taken it meanwhile).
  claim reserved_leaf(std::size_t k) const {
    ws_node<void>* const leaf = m_tree.find_work_prealloc(k);
    return {leaf, leaf->first, leaf->first};
  }

  void run_from(participant& self, claim current) {
    while (current.node != nullptr) current = run_owned(self, current);
  }

  // Runs the claimed block and claims the node's next ones under the owner contract, until the node
  // is exhausted or stolen; returns what the participant does next.
  claim run_owned(participant& self, claim current) {
    ws_node<void>* const node = current.node;
    const std::uint64_t last = node->last;
    if (m_tree.workers == 1) {
      // The only participant: nobody can steal, so the rest runs in one go, without claims.
      flush(run_range(current.start, last + 1));
      node->set_complete();
      return {nullptr, 0, 0};
    }
    const std::uint64_t stride = m_tree.stride;
    // The participant's block size, which the next claim grows or shrinks by the time of the block
    // just run. A node found came with a first block of half of it; a reserved leaf comes with none
    // claimed, and its first block is the participant's last.
    std::uint64_t calls = current.end != current.start ? self.calls : self.calls / 2;
    std::uint64_t ran = 0;
    for (;;) {
      const std::uint64_t block = run_range(current.start, current.end);
      ran += block;
      if (current.end > last) {
        flush(ran);
        node->set_complete();
        self.calls = std::max<std::uint64_t>(calls, m_tree.claim_step);
        return search(self, m_tree.root);
      }
      if (canceled()) {
        flush(ran);
        return {nullptr, 0, 0};
      }
      const clock::time_point now = clock::now();
      const clock::duration took = now - self.last_look;
      self.last_look = now;
      const std::uint64_t left_calls = (last - current.end) / stride + 1;
      if (self.sends && block != 0 && took >= pace_time) {
        if (const std::optional<claim> reserved = send_worker_tasks(self, current, block, took, now, left_calls)) {
          flush(ran);
          return *reserved;
        }
      }
      if (took < block_time / 2) {
        calls *= 2;
      } else if (took > block_time) {
        calls /= 2;
      }
      calls = std::max<std::uint64_t>(m_tree.claim_step, std::min({calls, max_block, left_calls / 2}));
      const std::uint64_t next = node->claim_end(current.end, calls);
      if (!node->try_claim(current.end, next)) {
        // Stolen: the rest belongs to the node's children.
        flush(ran);
        self.calls = calls;
        claim below = search(self, node);
        return below.node != nullptr ? below : search(self, m_tree.root);
      }
      current.start = current.end;
      current.end = next;
    }
  }

  // A node found comes with a first block of half the participant's last: it need not hold more
  // than half of a thief's share, which is itself half of what the node had left.
  claim search(const participant& self, ws_node<void>* from) {
    if (canceled()) return {nullptr, 0, 0};
    const std::uint64_t step = std::max<std::uint64_t>(m_tree.claim_step, self.calls / 2);
    return found(m_tree.find_work_intree(from, step), step);
  }

  // Runs the indices of [start, end) that lie on the stride; returns how many.
  std::uint64_t run_range(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return 0;
    const std::uint64_t stride = m_tree.stride;
    Body& body = *m_body;
    if (stride == 1) {
      // Unrolled, so that a cheap body's loop does not hang on where its few instructions fall.
#pragma GCC unroll 4
      for (std::uint64_t index = start; index != end; ++index) body(index);
      return end - start;
    }
    return run_serially(start, end, stride, body);
  }

  void flush(std::uint64_t ran) {
    // Release: the bodies' writes reach the caller that reads the count with acquire.
    if (ran != 0) m_done.fetch_add(ran, std::memory_order_release);
  }

  // The master, after a block of `block` indices that took `took` (at least pace_time), with `left`
  // more in its node: once it has run for solo_time, sends the worker tasks that the rest pays for
  // at the block's pace. The first ones split the rest of the root, which the master owns alone
  // until then: it goes on with its reserved leaf, returned here.
  std::optional<claim> send_worker_tasks(participant& self, const claim& current, std::uint64_t block,
                                         clock::duration took, clock::time_point now, std::uint64_t left) {
    if (now - m_start < solo_time) return std::nullopt;
    // Reckoned in floating point, where nothing overflows.
    const double per_index = static_cast<double>(took.count()) / static_cast<double>(block);
    const double rest_time = per_index * static_cast<double>(left);
    const double paid = rest_time / static_cast<double>(work_per_worker_task.count());
    const double worth_a_steal = static_cast<double>(smallest_steal_time.count()) / per_index;
    m_tree.smallest_steal.store(static_cast<std::uint64_t>(worth_a_steal), std::memory_order_relaxed);
    std::uint64_t wanted = paid >= static_cast<double>(m_unsent) ? m_unsent : static_cast<std::uint64_t>(paid);
    const bool first = m_tree.root->is_leaf();
    // Every reserved leaf holds an index.
    if (first) wanted = std::min(wanted, left - 1);
    if (wanted == 0) return std::nullopt;
    std::optional<claim> reserved;
    if (first) {
      m_tree.split_rest_before_stealing(current.end, wanted + 1);
      reserved = reserved_leaf(0);
    }
    const std::uint64_t first_sent = first_unsent();
    m_unsent -= wanted;
    if (m_unsent == 0) self.sends = false;
    const bool short_rest = rest_time < static_cast<double>(wake_all_time.count()) * static_cast<double>(wanted);
    send(first_sent, wanted, short_rest ? sleepers_to_wake::one : sleepers_to_wake::one_per_task);
    // The time of sending is not the next block's.
    self.last_look = clock::now();
    return reserved;
  }

  // Sends worker tasks for the participants [first, first + count): at most two tasks, each for
  // one half, whose first participant sends the rest of its half when it starts, and so on. The
  // sender's cost does not grow with the count, and the others are sent from workers' deques by the
  // workers that took the first ones, in log2(count) rounds. Without memory for a task the loop goes
  // on with fewer: every reserved leaf is stolen from like any other, so none is left unrun.
  void send(std::uint64_t first, std::uint64_t count, sleepers_to_wake wake) {
    const legacy::task_attrs attributes = legacy::add_attr(task_attr::pfor, task_attr_anonymous{});
    std::uint64_t sent = 0;
    try {
      for (std::uint64_t k = first, end = first + count; k != end; ++sent) {
        const std::uint64_t span = sent == 0 ? (count + 1) / 2 : end - k;
        task* const worker = make_cputask(
            attributes,
            [held = krel_shared_ptr<adaptive_steal_strategy>(this), k, span, alive = live_loop_task()] {
              held->participate(k, span);
            },
            m_group.get());
        m_group->inc_task_counter();
        m_helpers.fetch_add(1, std::memory_order_relaxed);
        k += span;
        try {
          send_to_runtime(worker, nullptr, false, nullptr);
        } catch (...) {
          // Never queued: it ends as canceled and stays among the tasks that never start, which
          // sends the caller to its wait on the group.
          worker->finish(true, nullptr, true, false);
          throw;
        }
      }
    } catch (const std::bad_alloc&) {
    }
    // With none sent, a woken sleeper would find nothing the loop placed: no wake step at all.
    if (sent != 0) notify_all(wake == sleepers_to_wake::one ? 1 : sent);
  }

  ~adaptive_steal_strategy() = default;

  // Fixed at construction (the tree also by the master's split, before any other participant runs);
  // read-only while the loop runs.
  krel_shared_ptr<group> m_group;
  const bool m_cancelable;
  // Called by the participants; reset by the caller once none calls it any more (release_body).
  std::optional<Body> m_body;
  ws_tree<void> m_tree;
  const std::uint64_t m_calls;  // the number of indices the body is called for
  const clock::time_point m_start = clock::now();

  // Written by the master on the caller's thread, read there after the master has run: whether it
  // started, and the worker tasks not sent yet.
  bool m_master_started = false;
  std::uint64_t m_unsent;

  // Written by every participant, only by atomic read-modify-writes, apart from the fields above.
  // The calls run so far, added by each participant when it leaves a node.
  alignas(64) std::atomic<std::uint64_t> m_done{0};
  // The worker tasks made, all counted in the loop's group, and those that have started: relaxed,
  // read by the caller after its wait on the group.
  std::atomic<std::uint64_t> m_helpers{0};
  std::atomic<std::uint64_t> m_helpers_started{0};
  // Set by a participant whose body threw (stored, not read-modify-written), read by the caller.
  std::atomic<bool> m_failed{false};
  std::atomic<std::uint32_t> m_reference_count{0};
};

// Creates the master task, lets it join the loop's group and runs it inline; the master sends the
// worker tasks as it goes. Returns whether the master joined the group (it does not when
// the group was canceled already, and then runs nothing).
template <typename Strategy>
bool execute_master_task(const krel_shared_ptr<Strategy>& strategy) {
  const krel_shared_ptr<task> master = krel_shared_ptr<task>::adopt(make_cputask_with_state(
      task_state::initial_unlaunched, task_attr::pfor | task_attr::inlined,
      [held = strategy] { held->participate(0, 1); }));
  master->set_launched(true);
  master->join_group(strategy->loop_group(), false);
  const bool joined = master->get_group() != nullptr;
  if (task* const current = current_task(); current != nullptr && current->owner() != nullptr)
    master->set_owner(current->owner());
  master->execute(nullptr, 0);
  return joined;
}

// Inside a loop body, with a group: the whole range serially, as one inline task of the group.
template <typename Body>
void pfor_each_dynamic(const krel_shared_ptr<group>& g, std::size_t first, std::size_t last, Body&& body,
                       std::size_t stride, const pattern::tuner&) {
  const krel_shared_ptr<task> serial = krel_shared_ptr<task>::adopt(make_cputask_with_state(
      task_state::initial_unlaunched, task_attr::pfor | task_attr::inlined,
      [first, last, stride, run = std::forward<Body>(body)]() mutable { run_serially(first, last, stride, run); }));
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

// Whether body(index) is a call that returns void, for the checks where a loop body enters.
template <typename Body, typename Index, typename = void>
struct is_loop_body : std::false_type {};
template <typename Body, typename Index>
struct is_loop_body<Body, Index, std::enable_if_t<std::is_invocable_v<Body&, Index>>>
    : std::is_void<std::invoke_result_t<Body&, Index>> {};
template <typename Body, typename Index>
constexpr bool is_callable_with_index = std::is_invocable_v<Body&, Index>;

// The checks where a loop enters; each fails alone, and the result tells whether all hold, so
// that the loop is instantiated only then and a wrong body shows one message.
template <typename Index, typename Body>
constexpr bool check_loop_entry() {
  constexpr bool integral = std::is_integral_v<Index>;
  static_assert(integral, "pfor_each runs over an integer range");
  if constexpr (integral) {
    constexpr bool callable = is_callable_with_index<Body, Index>;
    static_assert(callable, "a pfor_each body is called as body(i) with an index of the loop's index type");
    if constexpr (callable) {
      constexpr bool returns_void = is_loop_body<Body, Index>::value;
      static_assert(returns_void, "a pfor_each body returns void: pfor_each drops nothing it returns");
      return returns_void;
    }
  }
  return false;
}

template <typename Index, typename Body, typename Generic = std::integral_constant<bool, false>>
struct pfor_each_dispatcher {
  // Runs body(i) for i = first, first + stride, ... below last and returns when every call has
  // returned; rethrows what the calls threw (several as an aggregate_exception), or throws a
  // canceled_exception when the loop's group was canceled before every index ran. An empty range
  // (last <= first) does nothing.
  static void dispatch(const krel_shared_ptr<group>& g, Index first, Index last, Body f, std::size_t stride,
                       const pattern::tuner& tuning) {
    if constexpr (check_loop_entry<Index, Body>()) run(g, first, last, std::move(f), stride, tuning);
  }

 private:
  static void run(const krel_shared_ptr<group>& g, Index first, Index last, Body f, std::size_t stride,
                  const pattern::tuner& tuning) {
    if (!(first < last)) return;
    const std::uint64_t n = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    if (n > ws_tree<void>::max_indices) {
      throw api_assert_exception("a pfor_each range holds at most 2^64 - 3 indices",
                                 "include/krel/internal/patterns/adaptive_loop", __LINE__, __func__);
    }
    const std::uint64_t step = std::max<std::uint64_t>(stride, 1);
    offset_body<Index, Body> body{std::move(f), first};

    if (task* const current = current_task(); current != nullptr && current->has_attribute(task_attr::pfor)) {
      if (!g) {
        run_serially(0, n, step, body);
      } else {
        pfor_each_dynamic(g, 0, n, std::move(body), step, tuning);
      }
      return;
    }

    krel_shared_ptr<group> loop_group = legacy::create_group();
    if (g) loop_group = legacy::intersect(g, loop_group);
    // One participant for each block of the claim step, up to the tuner's P: the first block is the
    // master's, and a worker task beyond one per further block would find nothing.
    const std::uint64_t claim_step = std::max<std::uint64_t>(tuning.chunk_size, 1);
    const std::uint64_t blocks = ((n - 1) / step) / claim_step + 1;
    const std::uint64_t most = std::max<std::uint64_t>(tuning.degree_of_concurrency, 1);
    const std::uint64_t participants = std::min(most, blocks);
    using strategy_type = adaptive_steal_strategy<void, std::size_t, offset_body<Index, Body>, Policy::adaptive_steal>;
    krel_shared_ptr<strategy_type> strategy(
        new strategy_type(loop_group, static_cast<bool>(g), std::move(body), participants, claim_step, n, step));
    const bool master_in_group = execute_master_task(strategy);
    strategy->await(master_in_group);
  }
};

}  // namespace krel::internal

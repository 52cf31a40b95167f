#pragma once

// What the iterations of one pipeline stage cost, measured on some of its batches, and what the
// stage tasks make of it: how many iterations a claim takes, whether a batch is worth another stage
// task, and how long a stage task that finds no work waits for some before it ends.
//
//   std::uint64_t n = pace.batch_size(available);     // under the stage's lock, as the claim
//   const bool timed = pace.time_batch(n);
//   ... run the batch, timing it when `timed` ...
//   pace.record(ran, took_ns);                        // under the stage's lock, as its completion
//
// A stage whose iterations cost more than a claim is claimed in batches of about batch_span_ns, so
// that its iterations spread over the workers instead of waiting behind one of them; a cheap stage
// keeps its long batches, which amortise the stage's mutex.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace krel::internal {

class stage_pace {
 public:
  using clock = std::chrono::steady_clock;

  // A claim and the record of its completion cost about 0.1 us: batches of a costly stage are cut
  // to about this length, at least one iteration, where the stage mutex costs a few percent.
  static constexpr std::uint64_t batch_span_ns = 2000;
  // Another stage task costs its worker a few microseconds (creation, queueing, a steal, passes
  // that may find nothing): work shorter than this is not worth one.
  static constexpr std::uint64_t helper_worth_ns = 2000;
  // A clock read costs tens of nanoseconds: a batch expected to take at least this long is always
  // timed, a shorter one every timing_period-th time.
  static constexpr std::uint64_t always_timed_ns = 1000;
  static constexpr std::uint32_t timing_period = 16;
  // A stage task without work waits up to twice the costliest stage's iteration for some (work
  // comes back when a running iteration completes), at most max_patience, passing over the stages
  // every pass_spacing so that its try-locks leave the workers that claim alone, and offering the
  // processor to other threads between passes. Below linger_from_ns it does not wait: work that
  // short comes back before a spaced pass would see it.
  static constexpr std::uint64_t linger_from_ns = 1000;
  static constexpr clock::duration max_patience = std::chrono::microseconds(50);
  static constexpr clock::duration pass_spacing = std::chrono::microseconds(2);

  // Under the stage's lock: how many of the n iterations a claim takes.
  std::uint64_t batch_size(std::uint64_t n) const {
    const std::uint64_t cost = iteration_ns();
    return cost == 0 ? n : std::min(n, std::max<std::uint64_t>(1, batch_span_ns / cost));
  }

  // Under the stage's lock, once per claim of `count` iterations: whether to time that batch. Every
  // batch is timed until the cost is known, and every long one.
  bool time_batch(std::uint64_t count) {
    const std::uint64_t cost = iteration_ns();
    const bool timed = cost == 0 || cost * count >= always_timed_ns || ++m_untimed_batches == timing_period;
    if (timed) m_untimed_batches = 0;
    return timed;
  }

  // Under the stage's lock: a timed batch ran `ran` iterations in took_ns. The cost follows the
  // recent batches: each halves the weight of the ones before.
  void record(std::uint64_t ran, std::uint64_t took_ns) {
    if (ran == 0) return;
    const std::uint64_t sample = std::max<std::uint64_t>(1, took_ns / ran);
    const std::uint64_t cost = iteration_ns();
    m_iteration_ns.store(cost == 0 ? sample : (cost + sample) / 2, std::memory_order_relaxed);
  }

  // What one iteration costs in nanoseconds, 0 until the first timed batch has completed. Any
  // thread: a stale value only changes how iterations are grouped or how long a task waits.
  std::uint64_t iteration_ns() const { return m_iteration_ns.load(std::memory_order_relaxed); }

  // How long a stage task without work waits for some, given the costliest stage's iteration.
  static clock::duration patience(std::uint64_t costliest_ns) {
    if (costliest_ns < linger_from_ns) return clock::duration::zero();
    return std::min<clock::duration>(std::chrono::nanoseconds(2 * costliest_ns), max_patience);
  }

 private:
  // Written under the stage's lock; read under it by claims and without it by idle stage tasks.
  std::atomic<std::uint64_t> m_iteration_ns{0};
  // Batches claimed since the last timed one; under the stage's lock.
  std::uint32_t m_untimed_batches = 0;
};

}  // namespace krel::internal

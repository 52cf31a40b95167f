#pragma once

// A sense-reversing barrier for a known number of parties (the centralized barrier of
// J. M. Mellor-Crummey and M. L. Scott, "Algorithms for Scalable Synchronization on Shared-Memory
// Multiprocessors", 1991), made for tasks: waiting parties spin and now and then yield their task.
// When there are more parties than execution contexts, not every party can spin at once, so the
// first party to arrive may block on a wait task instead, and the others wait for that task.
//
//   krel::internal::sense_barrier phase_end(parties);
//   for (int step = 0; step < steps; ++step) {   // in each of the `parties` tasks
//     compute(step);
//     phase_end.wait();                           // every party's step is done
//   }

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstdint>

namespace krel::internal {

class task;

class KREL_API sense_barrier {
 public:
  // `spin_threshold`: with more parties than execution contexts, the first party of a phase keeps
  // spinning rather than blocking while at least this many parties have arrived. By default the
  // number of execution contexts.
  explicit sense_barrier(std::uint64_t parties);
  sense_barrier(std::uint64_t parties, std::uint64_t spin_threshold);
  // Drops the wait tasks; no party may still wait.
  ~sense_barrier();
  sense_barrier(const sense_barrier&) = delete;
  sense_barrier& operator=(const sense_barrier&) = delete;

  // Arrives and returns once every party of the phase has arrived.
  void wait();

  // Makes, launches and waits for the wait task that returns once the sense has become `sense`.
  void create_wait_task(bool sense);

 private:
  // Parties still to arrive in this phase: lowered by each arrival, reset by the last.
  std::atomic<std::uint64_t> m_count;
  const std::uint64_t m_total;
  // Flipped by the last party of a phase (release); read by every waiting party and wait task.
  std::atomic<bool> m_sense{false};
  // The wait task for each sense value, holding one reference each: stored by a phase's first party
  // and read by the others as they spin; dropped by the last party of the next phase.
  std::atomic<task*> m_wait_tasks[2] = {nullptr, nullptr};
  const std::uint64_t m_spin_threshold;
};

}  // namespace krel::internal

// The sense-reversing barrier's arrivals and its wait task.

#include <krel/internal/synchronization/sense_barrier.hh>

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/cpu_relax.hh>

namespace krel::internal {

namespace {

// Fruitless reads between two yields: many when every party can spin on a core of its own, fewer
// when parties must share cores.
constexpr std::uint32_t spins_when_all_run = 10000;
constexpr std::uint32_t spins_when_sharing = 1000;

// Spins until `done` holds; after `limit` + 1 fruitless reads it yields the calling task (when
// there is one) and counts again from 1.
template <typename Done>
void spin_until(Done done, std::uint32_t limit) {
  std::uint32_t reads = 0;
  while (!done()) {
    if (reads <= limit) {
      ++reads;
      cpu_relax();
    } else {
      task::yield();
      reads = 1;
    }
  }
}

}  // namespace

sense_barrier::sense_barrier(std::uint64_t parties) : sense_barrier(parties, g_cpu_num_exec_ctx) {}

sense_barrier::sense_barrier(std::uint64_t parties, std::uint64_t spin_threshold)
    : m_count(parties), m_total(parties), m_spin_threshold(spin_threshold) {}

sense_barrier::~sense_barrier() {
  for (std::atomic<task*>& slot : m_wait_tasks)
    if (task* held = slot.load(std::memory_order_acquire)) held->unref();
}

void sense_barrier::wait() {
  // Acquire: the sense that the last phase's last party published (this party saw it flip, or
  // flipped it itself).
  const bool next = !m_sense.load(std::memory_order_acquire);
  auto phase_ended = [this, next] { return m_sense.load(std::memory_order_acquire) == next; };
  // Acquire and release: the last party sees every party's work before the phase, and passes it on
  // with the release of the sense.
  const std::uint64_t arrived_before = m_count.fetch_sub(1, std::memory_order_acq_rel);

  if (arrived_before == 1) {
    // The count is reset before the sense flips: a party that sees the flip may arrive again.
    m_count.store(m_total, std::memory_order_release);
    // The wait task of the phase before: its waiters have all arrived in this phase, so none still
    // waits for it.
    if (task* previous = m_wait_tasks[!next].exchange(nullptr, std::memory_order_acq_rel)) previous->unref();
    m_sense.store(next, std::memory_order_release);
    return;
  }

  const bool all_run = m_total <= g_cpu_num_exec_ctx;
  if (arrived_before == m_total) {
    if (all_run) {
      spin_until(phase_ended, spins_when_all_run);
      return;
    }
    for (;;) {
      if (phase_ended()) return;
      task::yield();
      const std::uint64_t to_arrive = m_count.load(std::memory_order_acquire);
      if (m_total - to_arrive >= m_spin_threshold) continue;
      if (to_arrive <= m_total >> 1) continue;
      create_wait_task(next);
      return;
    }
  }

  std::atomic<task*>& next_wait_task = m_wait_tasks[next];
  spin_until([&] { return phase_ended() || next_wait_task.load(std::memory_order_acquire) != nullptr; },
             all_run ? spins_when_all_run : spins_when_sharing);
  if (phase_ended()) return;
  // No reference is taken: the task is dropped only by the next phase's last party, which cannot
  // arrive before this party has returned.
  next_wait_task.load(std::memory_order_acquire)->wait();
}

void sense_barrier::create_wait_task(bool sense) {
  sense_barrier* const self = this;
  task* const made = make_cputask_with_state(task_state::initial_unlaunched, 0, [self, sense] {
    spin_until([self, sense] { return self->m_sense.load(std::memory_order_acquire) == sense; }, spins_when_sharing);
  });
  // Release: the other parties that find the task see it whole. The barrier's reference moves into
  // the slot.
  if (task* replaced = m_wait_tasks[sense].exchange(made, std::memory_order_acq_rel)) replaced->unref();
  made->launch_legacy(nullptr, nullptr, true);
  made->wait();
}

}  // namespace krel::internal

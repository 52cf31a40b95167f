// The sense-reversing barrier: no party leaves a phase before every party has arrived, phase after
// phase, with threads and with tasks, as many parties as execution contexts and more (the suite also
// runs with one and two workers, where the first party of a phase blocks on a wait task).

#include "stress.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/synchronization/sense_barrier.hh>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using krel::internal::sense_barrier;

// Counts each phase's arrivals; a party that leaves a phase before all have arrived sees fewer.
class phase_accounts {
 public:
  phase_accounts(int phases, int parties) : m_arrivals(phases), m_parties(parties) {}

  // A party goes on, after each phase, on the OS thread it arrived on (a task parks on its worker).
  void take_part(sense_barrier& barrier) {
    for (std::size_t phase = 0; phase < m_arrivals.size(); ++phase) {
      const std::thread::id arrived_on = std::this_thread::get_id();
      m_arrivals[phase].fetch_add(1, std::memory_order_relaxed);
      barrier.wait();
      if (m_arrivals[phase].load(std::memory_order_relaxed) != m_parties) m_early.fetch_add(1);
      if (std::this_thread::get_id() != arrived_on) m_moved.fetch_add(1);
    }
  }

  void expect_every_phase_whole() const {
    EXPECT_EQ(m_early.load(), 0);
    EXPECT_EQ(m_moved.load(), 0);
    for (const std::atomic<int>& arrivals : m_arrivals) EXPECT_EQ(arrivals.load(), m_parties);
  }

 private:
  std::vector<std::atomic<int>> m_arrivals;
  const int m_parties;
  std::atomic<int> m_early{0};
  std::atomic<int> m_moved{0};
};

TEST(SenseBarrier, ThreadsPassPhasesTogether) {
  constexpr int parties = 2;
  const int phases = static_cast<int>(krel_test::stress_size(10000));
  sense_barrier barrier(parties);
  phase_accounts accounts(phases, parties);
  std::thread other([&] { accounts.take_part(barrier); });
  accounts.take_part(barrier);
  other.join();
  accounts.expect_every_phase_whole();
}

struct barrier_case {
  const char* name;
  int parties_per_context;
  int extra_parties;
  bool block_early;  // the first party blocks on a wait task unless half the parties have arrived
};

class SenseBarrierTasks : public ::testing::TestWithParam<barrier_case> {};

TEST_P(SenseBarrierTasks, PassPhasesTogether) {
  const barrier_case& c = GetParam();
  const int contexts = static_cast<int>(krel::internal::g_cpu_num_exec_ctx);
  const int parties = c.parties_per_context * contexts + c.extra_parties;
  const int phases = static_cast<int>(krel_test::stress_size(300));
  auto barrier = c.block_early ? std::make_unique<sense_barrier>(parties, parties)
                               : std::make_unique<sense_barrier>(parties);
  phase_accounts accounts(phases, parties);
  std::vector<krel::task_ptr<>> tasks;
  for (int i = 0; i < parties; ++i) {
    tasks.push_back(krel::create_task([&] { accounts.take_part(*barrier); }));
    tasks.back()->launch();
  }
  for (krel::task_ptr<>& t : tasks) t->wait_for();
  accounts.expect_every_phase_whole();
}

INSTANTIATE_TEST_SUITE_P(Cases, SenseBarrierTasks,
                         ::testing::Values(barrier_case{"TwoParties", 0, 2, false},
                                           barrier_case{"OnePerContext", 1, 0, false},
                                           barrier_case{"MoreThanContexts", 2, 1, false},
                                           barrier_case{"MoreThanContextsBlockingEarly", 2, 1, true}),
                         [](const ::testing::TestParamInfo<barrier_case>& info) { return info.param.name; });

}  // namespace

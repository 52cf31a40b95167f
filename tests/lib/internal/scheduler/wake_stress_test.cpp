// Bursts of work that arrive while the workers are going to sleep: after each burst the producer
// pauses for a random time around the workers' idle spin, so that the next burst meets them spinning,
// in the sleep step, or asleep, and it comes by every path that wakes a worker. A lost wake-up shows
// as a burst that never finishes (the watchdog of wait_until); every task must run exactly once.

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/krel.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::internal::device_thread_adaptor;
using krel::internal::make_cputask;
using krel::internal::task;
using krel::internal::task_domain;
using krel::internal::task_queue_list;
namespace task_attr = krel::internal::task_attr;
namespace takers = krel::internal::takers;

constexpr int max_burst = 6;

// Busy-waits: sleeping would round short pauses up to the timer's slack.
void pause_for(std::chrono::microseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// How often each task ran, and how many have.
class run_counts {
 public:
  explicit run_counts(std::size_t tasks) : m_runs(tasks) {}
  void ran(std::size_t id) {
    m_runs[id].fetch_add(1, std::memory_order_relaxed);
    m_finished.fetch_add(1, std::memory_order_release);
  }
  void wait_for(std::size_t count) {
    krel_test::wait_until([&] { return m_finished.load(std::memory_order_acquire) >= count; },
                          "every task of a burst to run");
  }
  void expect_each_ran_once(std::size_t count) const {
    std::size_t never = 0, again = 0;
    for (std::size_t id = 0; id < count; ++id) {
      const std::uint8_t runs = m_runs[id].load(std::memory_order_relaxed);
      never += runs == 0;
      again += runs > 1;
    }
    EXPECT_EQ(never, 0u);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(m_finished.load(), count);
  }

 private:
  std::vector<std::atomic<std::uint8_t>> m_runs;
  std::atomic<std::size_t> m_finished{0};
};

// Two producers, the test's thread and another one, each sending `rounds` bursts of 1 to max_burst
// tasks, with ids counted per producer: before each burst `pause(round, random)`, then
// `send(producer, round, counts, first id, count, random)`, then the wait until the burst has run.
// At the end every task has run exactly once.
template <typename Pause, typename Send>
void run_producers(std::size_t rounds, Pause pause, Send send) {
  constexpr int producer_count = 2;
  std::vector<std::unique_ptr<run_counts>> counts;
  for (int p = 0; p < producer_count; ++p) counts.push_back(std::make_unique<run_counts>(rounds * max_burst));
  std::vector<std::size_t> sent(producer_count, 0);
  auto produce = [&](int p) {
    std::minstd_rand random(static_cast<unsigned>(p + 1));
    for (std::size_t round = 0; round < rounds; ++round) {
      pause(round, random);
      const std::size_t n = 1 + random() % max_burst;
      send(p, round, *counts[p], sent[p], n, random);
      sent[p] += n;
      counts[p]->wait_for(sent[p]);
    }
  };
  std::thread other([&] { produce(1); });
  produce(0);
  other.join();
  for (int p = 0; p < producer_count; ++p) counts[p]->expect_each_ran_once(sent[p]);
}

// The ways a burst reaches workers of a set of their own.
enum class path {
  shared_queue,
  main_deque,
  main_deque_without_fence,
  batch_then_notify,
  cluster_queue,
  successors,
  count
};

struct workers_case {
  const char* name;
  std::vector<task_domain> domains;
};

void PrintTo(const workers_case& c, std::ostream* out) { *out << c.name; }

class WakeStress : public testing::TestWithParam<workers_case> {
 protected:
  WakeStress() : queues(GetParam().domains.size()) {
    for (task_domain d : GetParam().domains) workers.emplace_back(queues, nullptr, d);
    for (device_thread_adaptor& worker : workers) threads.emplace_back([&worker] { worker(); });
  }
  ~WakeStress() override {
    for (device_thread_adaptor& worker : workers) worker.stop();
    for (std::thread& thread : threads) thread.join();
  }

  // A launched task that counts its run; its creator's reference serves as its queue entry's.
  task* counting_task(run_counts& counts, std::size_t id, krel::internal::legacy::task_attrs attributes) {
    task* t = make_cputask(attributes, [&counts, id] { counts.ran(id); });
    t->set_launched(false);
    return t;
  }

  // Tasks first to first + n - 1, by the path.
  void send_burst(path by, run_counts& counts, std::size_t first, std::size_t n, std::minstd_rand& random) {
    switch (by) {
      case path::shared_queue:
        for (std::size_t id = first; id < first + n; ++id) {
          queues.shared_queue.enqueue(counting_task(counts, id, task_attr::cpu_default));
          queues.announce_entries(takers::processor);
        }
        break;
      case path::main_deque:
        for (std::size_t id = first; id < first + n; ++id) {
          queues.push_on_main_deque(counting_task(counts, id, task_attr::cpu_default));
          queues.announce_entries(takers::processor);
        }
        break;
      case path::main_deque_without_fence:
        for (std::size_t id = first; id < first + n; ++id) {
          queues.push_on_main_deque(counting_task(counts, id, task_attr::cpu_default));
          queues.announce_main_deque_entries();
        }
        break;
      case path::batch_then_notify:
        for (std::size_t id = first; id < first + n; ++id)
          queues.shared_queue.enqueue(counting_task(counts, id, task_attr::cpu_default));
        queues.announce_batch(n);
        break;
      case path::cluster_queue: {
        // Every case has workers that take from both queues.
        const bool big = random() % 2 == 0;
        for (std::size_t id = first; id < first + n; ++id) {
          if (big) {
            queues.big_queue.enqueue(counting_task(counts, id, task_attr::cpu_default | task_attr::big));
            queues.announce_entries(takers::big_queue);
          } else {
            queues.little_queue.enqueue(counting_task(counts, id, task_attr::cpu_default | task_attr::little));
            queues.announce_entries(takers::little_queue);
          }
        }
        break;
      }
      case path::successors: {
        // The first task's successors go onto the deque of the worker that runs it, without a wake
        // step; its loop announces them as it pops.
        task* head = counting_task(counts, first, task_attr::cpu_default);
        for (std::size_t id = first + 1; id < first + n; ++id) {
          task* successor = make_cputask(task_attr::cpu_default, [&counts, id] { counts.ran(id); });
          task::add_task_dependence(head, successor);
          successor->set_launched(false);
        }
        queues.shared_queue.enqueue(head);
        queues.announce_entries(takers::processor);
        break;
      }
      case path::count:
        break;
    }
  }

  task_queue_list queues;
  std::vector<device_thread_adaptor> workers;
  std::vector<std::thread> threads;
};

TEST_P(WakeStress, BurstsIntoWorkersFallingAsleepRunEveryTaskOnce) {
  auto pause = [this](std::size_t round, std::minstd_rand& random) {
    // Around the idle spin: the workers are spinning, about to sleep, or asleep. In every other
    // round the burst waits until all workers but one sleep, so that it meets the last one close
    // to its sleep step.
    if (round % 2 == 0) {
      pause_for(std::chrono::microseconds(random() % 300));
      return;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (queues.sleeper_count.load() + 1 < workers.size() && std::chrono::steady_clock::now() < give_up) {
    }
    pause_for(std::chrono::microseconds(random() % 20));
  };
  auto send = [this](int p, std::size_t round, run_counts& counts, std::size_t first, std::size_t n,
                     std::minstd_rand& random) {
    const auto by = static_cast<path>((round + static_cast<std::size_t>(p)) % static_cast<std::size_t>(path::count));
    send_burst(by, counts, first, n, random);
  };
  run_producers(krel_test::stress_size(4000), pause, send);
}

INSTANTIATE_TEST_SUITE_P(Domains, WakeStress,
                         testing::Values(workers_case{"FourAnyCore", {task_domain::any_core, task_domain::any_core,
                                                                       task_domain::any_core, task_domain::any_core}},
                                         workers_case{"TwoBigTwoLittle",
                                                      {task_domain::big_cores, task_domain::big_cores,
                                                       task_domain::little_cores, task_domain::little_cores}},
                                         workers_case{"OneAnyCore", {task_domain::any_core}}),
                         [](const testing::TestParamInfo<workers_case>& info) { return std::string(info.param.name); });

// The same through the public interface and the process's own workers: launches from the main
// thread (the main deque) and from an application thread (the shared queue), children launched by
// a task (its worker's deque), a chain of dependent tasks (successors pushed without a wake step),
// a group, and tasks that wait for a task launched later, whose finishing resumes each waiter on
// its own worker (woken alone, from the thread that finished the task).
TEST(WakeStressRuntime, BurstsThroughThePublicPathsRunEveryTaskOnce) {
  auto pause = [](std::size_t, std::minstd_rand& random) { pause_for(std::chrono::microseconds(random() % 300)); };
  auto send = [](int, std::size_t round, run_counts& counts, std::size_t first, std::size_t n,
                 std::minstd_rand& random) {
    run_counts* const mine = &counts;
    switch (round % 5) {
      case 0:
        for (std::size_t id = first; id < first + n; ++id) krel::launch([mine, id] { mine->ran(id); });
        break;
      case 1:
        krel::launch([mine, first, n] {
          for (std::size_t id = first + 1; id < first + n; ++id) krel::launch([mine, id] { mine->ran(id); });
          mine->ran(first);
        });
        break;
      case 2: {
        std::vector<krel::task_ptr<>> chain;
        for (std::size_t id = first; id < first + n; ++id) {
          chain.push_back(krel::create_task([mine, id] { mine->ran(id); }));
          if (chain.size() > 1) chain[chain.size() - 2]->then(chain.back());
        }
        for (std::size_t i = chain.size(); i-- > 0;) chain[i]->launch();
        break;
      }
      case 3: {
        krel::group_ptr g = krel::create_group();
        for (std::size_t id = first; id < first + n; ++id) krel::launch(g, [mine, id] { mine->ran(id); });
        break;
      }
      default: {
        const krel::task_ptr<> gate = krel::create_task([] {});
        for (std::size_t id = first; id < first + n; ++id)
          krel::launch([mine, id, gate] {
            gate->wait_for();
            mine->ran(id);
          });
        pause_for(std::chrono::microseconds(random() % 200));
        gate->launch();
        break;
      }
    }
  };
  run_producers(krel_test::stress_size(3000), pause, send);
}

}  // namespace

/*
 * Checks how device threads choose work, sleep, stop and pause, first with two workers on a
 * private queue set and then with the process's own workers. Task bodies report through atomics or
 * a mutex-guarded list, which the test thread polls with eventually. The pause tests act on
 * workers shared by the whole process, so each resumes what it paused before
 * every_worker_takes_work checks that all can run tasks again.
 */
#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/events.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/tls.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using krel::internal::current_task;
using krel::internal::device_thread;
using krel::internal::device_thread_adaptor;
using krel::internal::make_cputask;
using krel::internal::task;
using krel::internal::task_domain;
using krel::internal::task_queue_list;
namespace task_attr = krel::internal::task_attr;

using krel_test::eventually;

// Workers with hand-made domains on a task queue set of their own.
class PrivateWorkers : public ::testing::Test {
 protected:
  explicit PrivateWorkers() : queues(2) {
    workers.emplace_back(queues, nullptr, task_domain::big_cores);
    workers.emplace_back(queues, nullptr, task_domain::little_cores);
    // Threads start only after both workers are in the vector, because each keeps a reference to
    // its element and a later emplace_back could move it.
    for (device_thread_adaptor& worker : workers) threads.emplace_back([&worker] { worker(); });
  }
  ~PrivateWorkers() override {
    // Every worker is told to stop before the first join. The joins happen here, while the queues
    // and the list that the tasks write to still exist.
    for (device_thread_adaptor& worker : workers) worker.stop();
    for (std::thread& thread : threads) thread.join();
  }

  // A launched task (its creator's reference serves as its queue entry's) that records the domain
  // of the device thread that ran it.
  task* recording_task(krel::internal::legacy::task_attrs attributes) {
    task* t = make_cputask(attributes, [this] {
      // Evaluated inside the body, so it names the worker running the task and not the thread that
      // created it.
      const task_domain ran_on = current_task()->owner()->get_device_thread()->get_domain();
      std::lock_guard<std::mutex> hold(mutex);
      domains.push_back(ran_on);
    });
    t->set_launched(false);
    return t;
  }
  std::size_t ran() {
    std::lock_guard<std::mutex> hold(mutex);
    return domains.size();
  }

  // Declared before workers, so it is built before them and destroyed after them.
  task_queue_list queues;
  std::vector<device_thread_adaptor> workers;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<task_domain> domains;
};

TEST_F(PrivateWorkers, BigAndLittleQueuesAreServedOnlyByTheirDomain) {
  constexpr std::size_t each = 200;
  for (std::size_t i = 0; i < each; ++i) {
    queues.big_queue.enqueue(recording_task(task_attr::cpu_default | task_attr::big));
    queues.little_queue.enqueue(recording_task(task_attr::cpu_default | task_attr::little));
  }
  // One announcement covers all 400 entries.
  queues.announce_work();
  ASSERT_TRUE(eventually([&] { return ran() == 2 * each; }));
  std::size_t big = 0;
  // Read without the mutex: all 400 tasks have recorded their domain, so nothing appends any more.
  for (task_domain d : domains) big += d == task_domain::big_cores;
  EXPECT_EQ(big, each);
}

// Entries sent to one worker run there, whether it sleeps or is busy with the others'.
TEST_F(PrivateWorkers, StopEndsSleepingWorkers) {
  // With both workers asleep, stop has to wake them, or the joins in the destructor would never
  // return.
  ASSERT_TRUE(eventually([&] { return queues.sleeper_count.load() == 2; }));
  // The fixture's destructor stops and joins them.
}

// The process's own workers.
std::vector<device_thread*> runtime_device_threads() {
  // The pool's mutex covers the walk and each thread's mutex the read of its job. The raw pointers
  // are used after both are released, so callers rely on the pools keeping these jobs.
  std::vector<device_thread*> found;
  for (krel::internal::device_pool* pool : {task_threadpool, task_big_threadpool}) {
    std::lock_guard<std::mutex> walking(pool->mutex());
    for (krel::internal::device_pool::thread_type* thread : pool->threads()) {
      std::lock_guard<std::mutex> holding(thread->mutex());
      found.push_back(thread->job().get());
    }
  }
  return found;
}

// Launches a task from the test's (main) thread.
template <typename Body>
void launch(Body body) {
  task* t = make_cputask(task_attr::cpu_default, std::move(body));
  t->launch_legacy(nullptr, nullptr, true);
  // Gives up the creator's reference. The task may still run after this returns, so the body must
  // own what it captures or the caller must wait for it.
  t->unref();
}

// True when every worker took one of n tasks at the same time.
bool every_worker_takes_work() {
  // A worker waiting inside one task cannot take another. With n = 4 and one worker held, three
  // tasks wait for a fourth arrival that no free worker can supply.
  const std::size_t n = krel::internal::g_cpu_num_exec_ctx;
  // Shared with the tasks, which may outlive this call when the wait below fails.
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  auto left = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < n; ++i) {
    launch([arrived, left, n] {
      arrived->fetch_add(1);
      eventually([&] { return arrived->load() == n; });
      left->fetch_add(1);
    });
  }
  const bool all = eventually([&] { return left->load() == n; });
  return all && arrived->load() == n;
}

TEST(Pause, PausedWorkersRunNothingUntilResumed) {
  const std::vector<device_thread*> devices = runtime_device_threads();
  // every_worker_takes_work launches this same number of tasks, so the two counts must agree.
  ASSERT_EQ(devices.size(), krel::internal::g_cpu_num_exec_ctx);
  for (device_thread* d : devices) d->pause();
  // A call to pause does not show that the worker has stopped yet, so the test waits until all
  // report it.
  ASSERT_TRUE(eventually([&] {
    for (device_thread* d : devices)
      if (!d->paused()) return false;
    return true;
  }));
  std::atomic<bool> ran{false};
  launch([&ran] { ran = true; });
  // That nothing runs cannot be awaited, so the workers get 50 ms in which a wrong start would
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran) << "every worker is held by a pause task";
  for (device_thread* d : devices) d->resume();
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(every_worker_takes_work());
}

TEST(Pause, ResumeThenPauseInQuickSuccessionStrandsNoWorker) {
  const std::vector<device_thread*> devices = runtime_device_threads();
  for (int round = 0; round < static_cast<int>(krel_test::stress_size(1000)); ++round) {
    for (device_thread* d : devices) {
      // In the first round this resumes a worker that is not paused. Later it may meet the
      // previous round's pause at any stage, before or after it took hold.
      d->resume();
      d->pause();
    }
  }
  // The last round ended with a pause, and one resume for each worker must be enough to undo it.
  for (device_thread* d : devices) d->resume();
  EXPECT_TRUE(every_worker_takes_work());
}

TEST(Pause, ResumeBeforeThePauseTaskStartsCancelsIt) {
  const std::vector<device_thread*> devices = runtime_device_threads();
  const std::size_t n = devices.size();
  // Every worker is busy until the gate opens, so the pause task waits in its queue.
  auto busy = std::make_shared<std::atomic<std::size_t>>(0);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t i = 0; i < n; ++i) {
    launch([busy, gate] {
      busy->fetch_add(1);
      eventually([&] { return gate->load(); });
    });
  }
  ASSERT_TRUE(eventually([&] { return busy->load() == n; }));

  // Shared with the callbacks: a firing already under way on a worker may still call one after it
  // was removed, and after this test has returned.
  struct seen_tasks {
    std::mutex mutex;
    std::vector<const task*> created, canceled;
  };
  const auto seen = std::make_shared<seen_tasks>();
  // Registered after the gate tasks exist and removed before every_worker_takes_work launches
  // more, so that only the pause task is recorded.
  const krel::events::registration creating = krel::events::add_callback<krel::events::task_created>(
      [seen](const krel::events::task_created& r) {
        std::lock_guard<std::mutex> hold(seen->mutex);
        seen->created.push_back(r.created_task);
      });
  const krel::events::registration cleaning = krel::events::add_callback<krel::events::task_cleanup>(
      [seen](const krel::events::task_cleanup& r) {
        std::lock_guard<std::mutex> hold(seen->mutex);
        // Tasks that ran normally are cleaned up in this period too, so only canceled ones are
        // kept.
        if (r.canceled) seen->canceled.push_back(r.cleaned_task);
      });
  devices[0]->pause();
  devices[0]->resume();
  krel::events::remove_callback(creating);
  *gate = true;
  EXPECT_TRUE(every_worker_takes_work());
  EXPECT_FALSE(devices[0]->paused());
  krel::events::remove_callback(cleaning);
  std::lock_guard<std::mutex> hold(seen->mutex);
  // Without this, two empty lists would satisfy the comparison below.
  ASSERT_EQ(seen->created.size(), 1u);
  EXPECT_EQ(seen->canceled, seen->created) << "the pause task ended canceled";
}

}  // namespace

// A worker's end destroys the values stored for its scheduler and for its device thread.

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/scheduler/task_queue_list.hh"

#include <krel/internal/storage/storage_key.hh>
#include <krel/internal/task/cputask.hh>
#include <destruction_log.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

using krel::internal::storage_key;

using krel_test::record_destruction;
using krel_test::take_destroyed;

// Runs a worker by hand on a plain thread to pin down when its stored values are destroyed. A task
// placed in the worker's queue stores one value per scope and raises a flag the test waits for.
// Stopping the worker and joining its thread must destroy nothing; both destructors run when the
// worker object goes, the scheduler's value first.
TEST(StorageOwners, AWorkersEndDestroysItsSchedulerAndDeviceThreadValues) {
  storage_key per_scheduler{}, per_device_thread{};
  krel::internal::sls_key_create(&per_scheduler, record_destruction);
  krel::internal::tls_key_create(&per_device_thread, record_destruction);
  int scheduler_value = 0, device_thread_value = 0;

  krel::internal::task_queue_list queues(1);
  // Held in an optional so that reset can end the worker object between the two looks at the log,
  // apart from the end of its thread.
  std::optional<krel::internal::device_thread_adaptor> worker;
  worker.emplace(queues, nullptr, krel::internal::task_domain::any_core);
  std::thread worker_thread([&] { (*worker)(); });
  std::atomic<bool> stored{false};
  krel::internal::task* storing = krel::internal::make_cputask(krel::internal::task_attr::cpu_default, [&] {
    krel::internal::sls_set_specific(per_scheduler, &scheduler_value);
    krel::internal::tls_set_specific(per_device_thread, &device_thread_value);
    stored.store(true);
  });
  storing->set_launched(false);  // the creator's reference serves as the queue entry's
  queues.shared_queue.enqueue(storing);
  queues.announce_work();
  krel_test::wait_until([&] { return stored.load(); }, "the task that stores the values");

  // Comes after the wait for the flag, so both values are stored before the worker is told to end.
  worker->stop();
  worker_thread.join();
  EXPECT_TRUE(take_destroyed().empty());
  worker.reset();
  EXPECT_EQ(take_destroyed(), (std::vector<void*>{&scheduler_value, &device_thread_value}));
}

}  // namespace

/*
 * Checks the life of a task object: its size, its starting state word, its reference counting and
 * the release of its body, mostly through tasks that are never launched and so end with their last
 * reference. An event log, created before the task it watches, supplies the counts and the
 * created, cleanup and destroyed events. The final test launches tasks while other threads print
 * them.
 */
#include "event_log.hh"
#include "stress.hh"

#include <krel/internal/task/cputask.hh>
#include <krel/task.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/demangler.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::events::event_id;
using krel::internal::make_cputask;
using krel::internal::task;
using krel::internal::task_state;
namespace task_attr = krel::internal::task_attr;

TEST(Task, IsOneSmallAllocationWithItsStateAtAFixedOffset) {
  EXPECT_EQ(sizeof(task), 104u);
  EXPECT_EQ(task::get_state_offset(), 24u);
}

TEST(Task, StartsUnlaunchedOrLaunchedWhenAnonymous) {
  task* ordinary = make_cputask(task_attr::cpu_default, [] {});
  EXPECT_EQ(ordinary->state().load(), 0x1000000000000001u);
  ordinary->unref();
  task* anonymous = make_cputask(task_attr::cpu_default | task_attr::anonymous, [] {});
  EXPECT_EQ(anonymous->state().load(), 0x0000000000000001u);
  // This task already counts as launched, so the test ends it by hand: the body first, then the
  // task itself.
  anonymous->release_functor();
  anonymous->destroy();
}

TEST(Task, ReferencesFireTheirEventsWithTheNewCount) {
  krel_test::event_log log;
  task* t = make_cputask(task_attr::cpu_default, [] {});
  t->ref();
  t->ref();
  t->unref();
  t->unref();
  // A new task holds one reference, so the two refs report 2 and 3 and the two unrefs report 2 and
  // 1.
  EXPECT_EQ(log.counts(event_id::task_reffed, t), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(log.counts(event_id::task_unreffed, t), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(log.count(event_id::task_created, t), 1);
  EXPECT_EQ(log.count(event_id::task_destroyed, t), 0);
  // The last reference of an unlaunched task disposes of it as an orphan.
  t->unref();
  // The task is gone by now; t serves only as the key for finding its events in the log.
  EXPECT_EQ(log.counts(event_id::task_unreffed, t).back(), 0u);
  EXPECT_EQ(log.count(event_id::task_cleanup, t), 1);
  EXPECT_EQ(log.count(event_id::task_destroyed, t), 1);
  EXPECT_EQ(log.count(event_id::task_finished, t), 0);
}

TEST(Task, BodyCapturesAreReleasedOnceWhenTheTaskGoes) {
  auto captured = std::make_shared<int>(7);
  task* t = make_cputask(task_attr::cpu_default, [captured] { ++*captured; });
  // One owner is the local pointer and the other the copy in the task's body, so making the task
  // left no further copy behind.
  EXPECT_EQ(captured.use_count(), 2);
  t->unref();
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(Task, SixteenByteAlignedBodiesAreAligned) {
  struct alignas(16) wide {
    long double value;
  };
  wide w{1.0L};
  task* t = make_cputask(task_attr::cpu_default, [w] { static_cast<void>(w); });
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t) % 16, 0u);
  t->unref();
}

TEST(Task, TextFormNamesBodyStateAttributesAndSuccessors) {
  task* t = make_cputask(task_attr::cpu_default, [] {});
  char head[64];
  std::snprintf(head, sizeof head, "\nTask %p: ", static_cast<void*>(t));
  // The expected state is written out as unlaunched with one reference, so nothing may ref or
  // launch the task before the comparison.
  const std::string expected = std::string(head) + "\nbody: void() " +
                               krel::internal::demangler::do_work(*t->get_functor_type()) + "\nstate: " +
                               krel::internal::task_internal::state_snapshot{0x1000000000000001}.to_string() +
                               "\nAnonymous: 0\nBlocking: 0\nLong running: 0\nStub: 0\nTrigger: 0\nCancelable: 1"
                               "\nYield: 0\nGPU: 0\ngroup: (nil)\nSuccessors:#succs: 0, #buckets: 0, Contents: [ ]";
  EXPECT_EQ(t->to_string(), expected);
  EXPECT_EQ(krel::internal::task_internal::state::get_task_description(nullptr), "null task*");
  t->unref();
}

}  // namespace

namespace {

// The text form reads the successor list while other threads add successors to the task and while
// its finish takes the list apart.
TEST(Task, TextFormWhileSuccessorsComeAndGo) {
  for (int round = 0; round < 20; ++round) {
    krel::task_ptr<> t = krel::create_task([] {});
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      while (!done.load()) {
        EXPECT_NE(t->get_impl()->to_string().find("\nSuccessors:#succs: "), std::string::npos);
        reads.fetch_add(1);
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> adders;
    for (int k = 0; k < 3; ++k) {
      adders.emplace_back([&t] {
        for (int i = 0; i < 40; ++i) t->then(krel::create_task([] {}));
      });
    }
    for (std::thread& adder : adders) adder.join();
    // The launch waits for a first read, so the reader is known to be running before the task can
    // finish.
    krel_test::wait_until([&reads] { return reads.load() > 0; }, "the reader has read");
    t->launch();
    t->wait_for();
    // Set after the wait, so the reader keeps printing throughout the finish; without it the join
    // below would never return.
    done = true;
    reader.join();
  }
}

}  // namespace

/*
 * Checks what adding a dependence between two tasks does to the successor's state word, to its
 * exceptions and to the events that fire. The tests build tasks by hand, some with a chosen state
 * word, and call the task operations directly instead of running bodies. An unfinished predecessor
 * adds one predecessor and one reference to the successor; dropping it takes both back and
 * requests cancellation. A predecessor that is finished or about to be canceled is not waited for,
 * and a successor already launched is refused. The last test repeats the additions from many
 * threads and checks the totals.
 */
#include "event_log.hh"

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using krel::events::event_id;
using krel::internal::make_cputask;
using krel::internal::make_cputask_with_state;
using krel::internal::task;
using krel::internal::task_state;
namespace task_attr = krel::internal::task_attr;

// The caller owns the one reference that the new task starts with and gives it up with unref().
task* unlaunched() { return make_cputask(task_attr::cpu_default, [] {}); }

// A task in a given state, as the operations that lead there would leave it.
task* in_state(std::uint64_t word, krel::internal::legacy::task_attrs attributes = task_attr::cpu_default) {
  // The word is taken as a whole, reference count included, which is why callers add 1 to a flag,
  // as in task_state::completed | 1.
  return make_cputask_with_state(word, attributes, [] {});
}

// Frees a task made by in_state() whose state is final.
void dispose(task* t) {
  // No finish ran for such a task, so its functor is released by hand before the memory goes.
  t->release_functor();
  t->destroy();
}

TEST(Dependence, CountsOnePredecessorAndOneReference) {
  krel_test::event_log log;
  task* pred = unlaunched();
  task* succ = unlaunched();
  EXPECT_TRUE(task::add_task_dependence(pred, succ));
  // The low half counts references, here the creator's and the dependence's. The 1 just above it
  // is the predecessor count, and the leading 1 marks the task as unlaunched.
  EXPECT_EQ(succ->state().load(), 0x1000000100000002u);
  EXPECT_EQ(log.count(event_id::new_dependency, succ), 1);
  EXPECT_EQ(log.count(event_id::task_reffed, succ), 0) << "the dependence's reference fires no event";
  // The predecessor goes unfinished: its successor learns of it as of a cancellation.
  pred->unref();
  // The predecessor and its reference are gone again, and the added 8 in the second digit is the
  // cancellation request.
  EXPECT_EQ(succ->state().load(), 0x1800000000000001u);
  succ->unref();
}

TEST(Dependence, LaunchReferenceIsAddedSilentlyAndDroppedWithAnEvent) {
  krel_test::event_log log;
  task* pred = unlaunched();
  task* succ = unlaunched();
  ASSERT_TRUE(task::add_task_dependence(pred, succ));
  EXPECT_FALSE(succ->launch_legacy(nullptr, nullptr, true)) << "a predecessor is pending";
  // The creator, the dependence and the launch hold one reference each.
  EXPECT_EQ(task_state::references(succ->state().load()), 3u);
  EXPECT_EQ(log.count(event_id::task_reffed, succ), 0);
  pred->unref();  // succ is then launched, without predecessors, asked to cancel: finished at once
  EXPECT_EQ(log.count(event_id::task_finished, succ), 1);
  // References fall from three to one but a single event is logged, with the remaining count 1:
  // the dependence's reference goes without an event.
  EXPECT_EQ(log.counts(event_id::task_unreffed, succ), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(succ->state().load(), 0x8000000000000001u);
  succ->unref();
  EXPECT_EQ(log.count(event_id::task_destroyed, succ), 1);
}

TEST(Dependence, LaunchedSuccessorIsRefusedByTheCheckedForm) {
  task* pred = unlaunched();
  // A lone reference without the unlaunched flag makes the task count as launched.
  task* succ = in_state(0x0000000000000001);
  try {
    task::add_control_dependency(pred, succ);
    FAIL() << "no exception";
  } catch (const krel::api_exception& refused) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "Successor task %p has already been launched: ", static_cast<void*>(succ));
    // The text includes the successor's current state, so this also needs the refusal to have left
    // that state unchanged.
    EXPECT_EQ(std::string(refused.get_message()), expected + succ->to_string());
    EXPECT_STREQ(refused.get_file(), "include/krel/internal/task/task");
    EXPECT_EQ(refused.get_line(), 645u);
  }
  // The unchecked form refuses too, but with a fatal_exception raised from the state word's own
  // check.
  try {
    task::add_task_dependence(pred, succ);
    FAIL() << "no exception";
  } catch (const krel::internal::fatal_exception& refused) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "Can't add predecessors to task %p State: ", static_cast<void*>(succ));
    EXPECT_EQ(std::string(refused.get_message()), expected + succ->to_string());
    EXPECT_STREQ(refused.get_file(), "include/krel/internal/task/task_state");
    EXPECT_EQ(refused.get_line(), 368u);
  }
  EXPECT_EQ(pred->successors().get_num_successors(), 0u);
  EXPECT_EQ(pred->state().load() & task_state::locked, 0u) << "a refusal releases the predecessor";
  EXPECT_EQ(succ->state().load(), 1u);
  pred->unref();
  dispose(succ);
}

TEST(Dependence, PredecessorCountIsBounded) {
  task* pred = unlaunched();
  task* succ = unlaunched();
  // The count is set directly to its limit, which spares making that many tasks.
  succ->state().fetch_add(task_state::max_predecessors * task_state::predecessor_one);
  try {
    task::add_task_dependence(pred, succ);
    FAIL() << "no exception";
  } catch (const krel::internal::fatal_exception& refused) {
    EXPECT_STREQ(refused.what(),
                 "include/krel/internal/task/task_state: 380 add_predecessor(): Task has reached the maximum number "
                 "of predecessors");
  }
  // Taking the same amount off must lead back to the initial state, which shows that the refused
  // call added nothing. It also removes predecessors that don't exist before the task is released.
  succ->state().fetch_sub(task_state::max_predecessors * task_state::predecessor_one);
  EXPECT_EQ(succ->state().load(), task_state::initial_unlaunched);
  pred->unref();
  succ->unref();
}

TEST(Dependence, CompletedPredecessorIsNotWaitedFor) {
  task* pred = in_state(task_state::completed | 1);
  task* succ = unlaunched();
  bool done = false;
  // The return value tells whether a dependence was recorded; done is set by the call to report
  // that the predecessor has finished.
  EXPECT_FALSE(task::prepare_to_add_task_dependence(pred, succ, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(succ->state().load(), task_state::initial_unlaunched);
  dispose(pred);
  succ->unref();
}

// Existing exceptions are handed on as they are. With none, the successor gets a single
// canceled_exception, so it still has a reason for its cancellation.
TEST(Dependence, CanceledPredecessorHandsOnItsExceptionsOrOneCancellation) {
  for (const bool with_exception : {true, false}) {
    task* pred = in_state(task_state::canceled | 1);
    if (with_exception) pred->add_exception_locked(std::make_exception_ptr(std::runtime_error("failed")));
    task* succ = unlaunched();
    EXPECT_FALSE(task::add_task_dependence(pred, succ));
    EXPECT_TRUE(succ->state().load() & task_state::cancel_requested);
    EXPECT_EQ(task_state::predecessors(succ->state().load()), 0u);
    ASSERT_NE(succ->exceptions(), nullptr);
    ASSERT_EQ(succ->exceptions()->size(), 1u);
    if (with_exception) {
      EXPECT_THROW(std::rethrow_exception(succ->exceptions()->exceptions()[0]), std::runtime_error);
    } else {
      EXPECT_THROW(std::rethrow_exception(succ->exceptions()->exceptions()[0]), krel::canceled_exception);
    }
    dispose(pred);
    succ->unref();
  }
}

TEST(Dependence, UnstartedPredecessorAskedToCancelCancelsTheSuccessor) {
  task* pred = in_state(task_state::initial_unlaunched | task_state::cancel_requested);
  task* succ = unlaunched();
  EXPECT_FALSE(task::add_task_dependence(pred, succ));
  EXPECT_TRUE(succ->state().load() & task_state::cancel_requested);
  // The predecessor has not finished, so the request alone is passed on, without the
  // canceled_exception that a finished one would give.
  EXPECT_EQ(succ->exceptions(), nullptr);
  pred->unref();
  succ->unref();
}

TEST(Dependence, NonCancelablePredecessorAskedToCancelStillRuns) {
  task* pred = in_state(task_state::initial_unlaunched | task_state::cancel_requested,
                        task_attr::cpu_default | task_attr::non_cancelable);
  task* succ = unlaunched();
  EXPECT_TRUE(task::add_task_dependence(pred, succ)) << "it will run, so the successor waits for it";
  // The word equals that of an ordinary dependence: no cancellation request has reached the
  // successor.
  EXPECT_EQ(succ->state().load(), 0x1000000100000002u);
  pred->unref();
  succ->unref();
}

// Many predecessors, some canceled, add themselves to one successor at once.
TEST(Dependence, ConcurrentAddersToOneSuccessorAreAllCounted) {
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  task* succ = unlaunched();
  // The outer vector has its full size before the threads start and each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<task*>> preds(threads);
  std::vector<std::thread> adders;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    adders.emplace_back([&, i] {
      for (int k = 0; k < per_thread; ++k) {
        const bool canceled = k % 4 == 0;
        task* pred = canceled ? in_state(task_state::canceled | 1) : unlaunched();
        const bool recorded = task::add_task_dependence(pred, succ);
        EXPECT_EQ(recorded, !canceled);
        if (canceled) {
          // A canceled predecessor leaves no link behind and can go at once. The others are kept
          // until all threads are done, since releasing one would take its count back.
          dispose(pred);
        } else {
          preds[i].push_back(pred);
        }
      }
    });
  }
  for (std::thread& adder : adders) adder.join();
  // Of 200 rounds per thread, 50 use a canceled predecessor, so 1200 of the 1600 are recorded and
  // 400 leave one exception each.
  const std::uint32_t recorded = threads * per_thread * 3 / 4;
  EXPECT_EQ(task_state::predecessors(succ->state().load()), recorded);
  EXPECT_EQ(task_state::references(succ->state().load()), recorded + 1);
  ASSERT_NE(succ->exceptions(), nullptr);
  EXPECT_EQ(succ->exceptions()->size(), static_cast<std::size_t>(threads * per_thread / 4));
  for (const auto& mine : preds)
    for (task* pred : mine) pred->unref();
  EXPECT_EQ(succ->state().load(), 0x1800000000000001u);
  succ->unref();
}

}  // namespace

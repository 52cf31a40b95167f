/*
 * Checks what finishing, canceling and releasing a task do to the tasks that depend on it. Most
 * tests link unlaunched tasks into chains or fans, drive one of them by direct calls to launch,
 * finish or cancel, and read the state words of the others. A cancellation travels along all
 * links, while a completion lowers the predecessor count of direct successors alone. Two tests use
 * very long chains, so any recursion per link would overflow the stack.
 */
#include "event_log.hh"

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>

#include <gtest/gtest.h>

#include <vector>

namespace {

using krel::events::event_id;
using krel::internal::make_cputask;
using krel::internal::task;
using krel::internal::task_state;
namespace task_attr = krel::internal::task_attr;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Still long enough: at 48 bytes a frame, 200000 nested calls would need 9.6 MB.
constexpr int long_chain = 200000;
#else
constexpr int long_chain = 1000000;
#endif

// A chain t[0] -> t[1] -> ... of unlaunched tasks.
std::vector<task*> make_chain(int length) {
  std::vector<task*> chain;
  chain.reserve(length);
  for (int i = 0; i < length; ++i) {
    chain.push_back(make_cputask(task_attr::cpu_default, [] {}));
    // From here on each task except the head has two references, its creator's and its
    // predecessor's.
    if (i > 0) task::add_task_dependence(chain[i - 1], chain[i]);
  }
  return chain;
}

// Far more links than a stack has frames for: disposing of the chain must not recurse per link.
TEST(Finishing, ReleasingALongUnlaunchedChainTakesNoStackPerLink) {
  std::vector<task*> chain = make_chain(long_chain);
  for (int i = long_chain - 1; i > 0; --i) chain[i]->unref();  // each now lives by its predecessor
  // Dropping the head's last reference releases the next link's last one, and so on to the end of
  // the chain.
  chain[0]->unref();
}

TEST(Finishing, CancelingTheHeadOfALongLaunchedChainFinishesEveryLinkOnce) {
  std::vector<task*> chain = make_chain(long_chain);
  // The head is left unlaunched, so every other link has an unfinished predecessor and none can
  // start.
  for (int i = long_chain - 1; i > 0; --i) chain[i]->launch_legacy(nullptr, nullptr, true);
  task* last = chain.back();
  // The extra reference keeps the last task readable while the creator's references are dropped.
  last->ref();
  // cancel_unlocked() takes no lock itself, so the caller has to hold the task's lock around it.
  chain[0]->state().lock();
  EXPECT_TRUE(chain[0]->cancel_unlocked());
  chain[0]->state().unlock();
  EXPECT_TRUE(last->state().load() & task_state::cancel_requested) << "the request reached the end";
  chain[0]->launch_legacy(nullptr, nullptr, true);  // canceled without predecessors: finished at once
  EXPECT_EQ(last->state().load(), task_state::canceled | 2) << "finished canceled; its creator and this test hold it";
  for (task* t : chain) t->unref();
  last->unref();
}

TEST(Finishing, CanceledTaskHandsItsExceptionsToEverySuccessor) {
  task* failed = make_cputask(task_attr::cpu_default, [] {});
  task* first = make_cputask(task_attr::cpu_default, [] {});
  task* second = make_cputask(task_attr::cpu_default, [] {});
  task::add_task_dependence(failed, first);
  task::add_task_dependence(failed, second);
  failed->add_exception_locked(std::make_exception_ptr(std::runtime_error("one")));
  failed->add_exception_locked(std::make_exception_ptr(std::logic_error("two")));
  // The launch is imitated by hand, with the reference that the finish below gives back; the
  // creator's own remains for the final unref().
  failed->set_launched(true);
  failed->finish(true, nullptr, true, true);
  for (task* successor : {first, second}) {
    ASSERT_NE(successor->exceptions(), nullptr);
    EXPECT_EQ(successor->exceptions()->size(), 2u);
    // The predecessor count and the dependence's reference are both gone, but the task still waits
    // for its launch.
    EXPECT_EQ(successor->state().load(), task_state::unlaunched | task_state::cancel_requested | 1);
    successor->unref();
  }
  failed->unref();
}

TEST(Finishing, CompletedTaskMakesOnlyItsDirectSuccessorReady) {
  std::vector<task*> chain = make_chain(3);
  chain[0]->set_launched(true);
  chain[0]->finish(false, nullptr, true, true);
  // The middle task has nothing left to wait for but is itself unfinished, so the last one still
  // counts it.
  EXPECT_EQ(task_state::predecessors(chain[1]->state().load()), 0u);
  EXPECT_EQ(task_state::predecessors(chain[2]->state().load()), 1u);
  for (task* t : chain) t->unref();
}

TEST(Finishing, TriggerTaskKeepsItsReferenceCount) {
  task* trigger = make_cputask(task_attr::trigger_task, [] {});
  // The last argument is false here, so the finish drops no reference and the creator's is still
  // there to release.
  trigger->finish(false, nullptr, true, false);
  EXPECT_EQ(trigger->state().load(), task_state::completed | 1);
  trigger->unref();
}

TEST(Finishing, AnonymousTaskIsDestroyedByItsFinishWithoutUnrefEvent) {
  krel_test::event_log log;
  task* anonymous = make_cputask(task_attr::cpu_default | task_attr::anonymous, [] {});
  anonymous->finish(false, nullptr, true, true);
  // The task no longer exists at this point; its address serves just as a key into the log.
  EXPECT_EQ(log.count(event_id::task_finished, anonymous), 1);
  EXPECT_EQ(log.count(event_id::task_destroyed, anonymous), 1);
  EXPECT_EQ(log.count(event_id::task_unreffed, anonymous), 0);
}

TEST(Cancellation, RequestIsRecordedOnceAndNotOnFinishedTasks) {
  task* t = make_cputask(task_attr::cpu_default, [] {});
  t->state().lock();
  EXPECT_TRUE(t->cancel_unlocked());
  // The second call finds the request already recorded and reports that it changed nothing.
  EXPECT_FALSE(t->cancel_unlocked());
  t->state().unlock();
  t->unref();

  task* done = make_cputask(task_attr::cpu_default, [] {});
  done->set_launched(true);
  done->finish(false, nullptr, true, true);
  done->state().lock();
  EXPECT_FALSE(done->cancel_unlocked());
  done->state().unlock();
  done->unref();
}

TEST(Cancellation, NonCancelableTaskPassesTheRequestOn) {
  task* stubborn = make_cputask(task_attr::cpu_default | task_attr::non_cancelable, [] {});
  task* after = make_cputask(task_attr::cpu_default, [] {});
  task* head = make_cputask(task_attr::cpu_default, [] {});
  task::add_task_dependence(head, stubborn);
  task::add_task_dependence(stubborn, after);
  head->state().lock();
  head->cancel_unlocked();
  head->state().unlock();
  // The request is recorded on the non-cancelable task although that task ignores it, and from
  // there it reaches the task behind.
  EXPECT_TRUE(stubborn->state().load() & task_state::cancel_requested);
  EXPECT_TRUE(after->state().load() & task_state::cancel_requested);
  EXPECT_FALSE(stubborn->is_cancel_required(false)) << "a non-cancelable task never counts as canceled";
  EXPECT_TRUE(after->is_cancel_required(false));
  for (task* t : {head, stubborn, after}) t->unref();
}

}  // namespace

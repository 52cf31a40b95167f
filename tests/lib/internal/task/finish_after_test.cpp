/*
 * Checks that a task whose body calls finish_after() stays unfinished after the body returns,
 * until the group or task it named is done, and then ends with that one's outcome. The tests
 * launch real tasks and hold them back with a shared flag, so that the state in between can be
 * observed. The usual order is to launch, wait for the body's return, look at the state, release
 * the flag and then wait for the task.
 */
#include <krel/internal/task/task.hh>
#include <krel/internal/task/task_state.hh>
#include <krel/krel.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

using krel::internal::task_state;

// A flag that task bodies wait for until the test raises it.
struct hold {
  // Atomic because the test's thread sets it while task bodies poll it from worker threads.
  std::atomic<bool> released{false};
  void wait() const { krel_test::wait_until([this] { return released.load(); }, "the test's release"); }
};

// Reads the state without blocking, which wait_for() could not do. A task that ended with an
// exception counts as finished too.
bool finished(const krel::task_ptr<>& t) { return task_state::is_finished(t->get_impl()->state().load()); }

TEST(FinishAfter, ATaskWaitingForAGroupFinishesOnlyOnceTheGroupIsEmpty) {
  krel::group_ptr g = krel::create_group();
  hold member;
  std::atomic<bool> body_returned{false};
  krel::task_ptr<> t = krel::create_task([&] {
    krel::launch(g, [&member] { member.wait(); });
    krel::finish_after(g);
    body_returned = true;
  });
  t->launch();
  krel_test::wait_until([&] { return body_returned.load(); }, "the body's return");
  // This means something only because the body is known to have returned while the member is still
  // held.
  EXPECT_FALSE(finished(t)) << "the group still has a task";
  member.released = true;
  t->wait_for();
  EXPECT_TRUE(finished(t));
  EXPECT_FALSE(t->canceled());
}

// A task that finishes after a group ends with what the group's tasks threw, as a wait for the
// group would have rethrown it, instead of reporting success.
TEST(FinishAfter, ATaskWaitingForAGroupCarriesTheExceptionsOfTheGroupsTasks) {
  struct scenario {
    int failing_members;
    bool group_empty_when_the_body_returns;
  };
  // The cases cover one failure and several, and a group that has already been waited for when
  // finish_after() is called.
  for (const scenario s : {scenario{1, false}, scenario{1, true}, scenario{3, false}}) {
    SCOPED_TRACE(std::to_string(s.failing_members) + (s.group_empty_when_the_body_returns ? " empty" : " busy"));
    krel::group_ptr g = krel::create_group();
    hold members;
    krel::task_ptr<> t = krel::create_task([&] {
      for (int i = 0; i < s.failing_members; ++i) {
        krel::launch(g, [&members] {
          members.wait();
          throw std::runtime_error("member failed");
        });
      }
      if (s.group_empty_when_the_body_returns) {
        // The members must be released before the wait, or it would not end. Although that wait
        // already throws the failure, the task has to report it again.
        members.released = true;
        // A wait that lets the members run on this worker, when it is the only one.
        EXPECT_ANY_THROW(g->wait_for());
      }
      krel::finish_after(g);
    });
    t->launch();
    members.released = true;
    // A single exception comes back with its own type, while several arrive together in an
    // aggregate_exception.
    if (s.failing_members == 1) {
      try {
        t->wait_for();
        ADD_FAILURE() << "the task reported success";
      } catch (const std::runtime_error& failed) {
        EXPECT_STREQ(failed.what(), "member failed");
      }
    } else {
      try {
        t->wait_for();
        ADD_FAILURE() << "the task reported success";
      } catch (const krel::aggregate_exception& failed) {
        EXPECT_EQ(failed.get_exceptions().size(), static_cast<std::size_t>(s.failing_members));
      }
    }
    EXPECT_TRUE(finished(t));
  }
}

TEST(FinishAfter, ATaskWaitingForAnotherEndsCanceledWhenThatOneIsCanceled) {
  hold other_may_run;
  krel::task_ptr<> other = krel::create_task([&] { other_may_run.wait(); });
  std::atomic<bool> body_returned{false};
  krel::task_ptr<> t = krel::create_task([&] {
    krel::internal::current_task()->finish_after(other->get_impl());
    body_returned = true;
  });
  t->launch();
  krel_test::wait_until([&] { return body_returned.load(); }, "the body's return");
  EXPECT_FALSE(finished(t)) << "the other task has not run";
  // The cancellation comes before the launch, and the launch lets the canceled task reach its end,
  // which is what t waits for.
  other->cancel();
  other->launch();
  EXPECT_THROW(t->wait_for(), krel::canceled_exception);
  other_may_run.released = true;
}

TEST(FinishAfter, ABodyThatThrowsAfterTheCallEndsCanceledWithItsExceptionAndLetsGoOfTheGroup) {
  krel::group_ptr g = krel::create_group();
  krel::task_ptr<> t = krel::create_task([&] {
    krel::finish_after(g);
    throw std::logic_error("body failed");
  });
  t->launch();
  try {
    t->wait_for();
    ADD_FAILURE() << "the task reported success";
  } catch (const std::logic_error& failed) {
    EXPECT_STREQ(failed.what(), "body failed");
  }
  // The hold that finish_after() took on the group must be dropped on this path too, or later
  // waits for the group would not end.
  EXPECT_EQ(g->get_impl()->task_count(), 0u);
}

}  // namespace

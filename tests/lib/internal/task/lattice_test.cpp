/*
 * Checks the lattice that groups form when they are intersected: which meet comes back, where it
 * is linked between the groups above and below it, and how it disappears with its last reference.
 * A group counts its own tasks plus one for each child that has tasks, so a task deep down is felt
 * in the leaves, and cancel travels the other way, from a group to the meets below. The helpers
 * read the links of a node directly, without a lock, so the tests use them while no other thread
 * is changing the lattice.
 */
#include <krel/events.hh>
#include <krel/group.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/group_misc.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using krel::internal::group;
using krel::internal::task;
namespace group_misc = krel::internal::group_misc;
namespace task_attr = krel::internal::task_attr;

group* impl(const krel::group_ptr& g) { return g->get_impl(); }
std::uint64_t count(const krel::group_ptr& g) { return impl(g)->task_count(); }

// Copies the links into a vector, which can be compared and searched; the tests call it on groups
// that have already been through an intersect.
std::vector<group*> parents(const krel::group_ptr& g) {
  const auto& list = impl(g)->lattice_node()->parents;
  return std::vector<group*>(list.begin(), list.end());
}

std::vector<group*> children(const krel::group_ptr& g) {
  const auto& list = impl(g)->lattice_node()->children;
  return std::vector<group*>(list.begin(), list.end());
}

bool contains(const std::vector<group*>& list, const krel::group_ptr& g) {
  // Groups are compared by address, so this finds the very same group and not one that merely
  // looks alike.
  return std::find(list.begin(), list.end(), impl(g)) != list.end();
}

TEST(Lattice, IntersectingTheSameGroupsGivesTheSameMeet) {
  krel::group_ptr a = krel::create_group(), b = krel::create_group(), c = krel::create_group();
  krel::group_ptr ab = krel::intersect(a, b);
  EXPECT_EQ(krel::intersect(b, a).get(), ab.get());
  EXPECT_EQ(krel::intersect(ab, a).get(), ab.get()) << "a group below the other is the result";
  EXPECT_EQ(krel::intersect(a, a).get(), a.get());
  EXPECT_FALSE(krel::intersect(a, krel::group_ptr()));
  // Both ways of bracketing cover the leaves a, b and c, and a set of leaves has one meet while
  // that meet lives.
  krel::group_ptr ab_c = krel::intersect(ab, c);
  krel::group_ptr a_bc = krel::intersect(a, krel::intersect(b, c));
  EXPECT_EQ(ab_c.get(), a_bc.get());
  EXPECT_EQ(impl(ab_c)->lattice_node()->registry->owner_id, impl(a)->get_id()) << "registered under the lowest id";
  // The first leaf also has id 0, so the id alone does not tell a meet from a leaf.
  EXPECT_EQ(impl(ab)->get_id(), 0u) << "meets take no leaf id";
  // Searching backwards from position 0 can match at the very start only, which makes this a
  // prefix test.
  EXPECT_EQ(ab->to_string().rfind("<name: , bitmap: ", 0), 0u);
  EXPECT_NE(ab->to_string().find(":type:meet, order: 2, has_tasks_flag: 0, children: 1, parents: 2"), std::string::npos)
      << ab->to_string();
}

TEST(Lattice, NewMeetGoesBetweenItsSupremaAndInfima) {
  krel::group_ptr a = krel::create_group(), b = krel::create_group(), c = krel::create_group();
  krel::group_ptr bc = krel::intersect(b, c);
  // b and c are not parents of the result, since they are already reached through b∧c.
  krel::group_ptr a_bc = krel::intersect(a, bc);
  EXPECT_EQ(parents(a_bc).size(), 2u);
  EXPECT_TRUE(contains(parents(a_bc), a) && contains(parents(a_bc), bc));

  krel::group_ptr ab = krel::intersect(a, b);  // lies between a and a∧(b∧c)
  EXPECT_EQ(parents(ab).size(), 2u);
  EXPECT_TRUE(contains(parents(ab), a) && contains(parents(ab), b));
  EXPECT_EQ(children(ab), std::vector<group*>{impl(a_bc)});
  EXPECT_TRUE(contains(parents(a_bc), ab) && contains(parents(a_bc), bc));
  EXPECT_FALSE(contains(parents(a_bc), a)) << "a reaches a∧b∧c through a∧b now";
  // The direct link has to go from both ends, here from the child list of a.
  EXPECT_FALSE(contains(children(a), a_bc));
}

TEST(Lattice, TaskInAMeetCountsInEveryGroupAbove) {
  krel::group_ptr a = krel::create_group(), b = krel::create_group(), c = krel::create_group();
  krel::group_ptr ab = krel::intersect(a, b), bc = krel::intersect(b, c);
  // The call names a∧b and c, yet b∧c must become a parent as well, because it exists and lies
  // above the result.
  krel::group_ptr abc = krel::intersect(ab, c);
  EXPECT_TRUE(contains(parents(abc), ab) && contains(parents(abc), bc));
  EXPECT_FALSE(contains(parents(abc), c)) << "c lies above b∧c";
  task* t = krel::internal::make_cputask(task_attr::cpu_default, [] {});
  t->join_group(impl(abc), false);
  EXPECT_EQ(count(abc), 1u);
  EXPECT_EQ(count(ab), 1u);
  EXPECT_EQ(count(bc), 1u);
  EXPECT_EQ(count(a), 1u);
  // One task joined, but b is reached through both a∧b and b∧c and counts each of them once.
  EXPECT_EQ(count(b), 2u) << "b counts two children with tasks";
  EXPECT_EQ(count(c), 1u);

  std::vector<const task*> triggers_finished;
  const auto watching = krel::events::add_callback<krel::events::trigger_task_scheduled>(
      [&](const krel::events::trigger_task_scheduled& r) { triggers_finished.push_back(r.trigger_task); });
  const auto trigger_of = [](const krel::group_ptr& g) { return impl(g)->ensure_trigger_task_unless_empty(nullptr); };
  // The triggers have to be made while the groups still have tasks. Holding them also keeps their
  // addresses valid for the comparison below.
  auto meet_trigger = trigger_of(abc), a_trigger = trigger_of(a);
  t->unref();  // disposed of: it leaves a∧b∧c, and every count falls to zero
  krel::events::remove_callback(watching);
  for (const krel::group_ptr& g : {a, b, c, ab, bc, abc}) EXPECT_EQ(count(g), 0u);
  // Six groups become empty, but just the two that were asked for a trigger have one to finish.
  ASSERT_EQ(triggers_finished.size(), 2u);
  EXPECT_EQ(triggers_finished[0], a_trigger.get()) << "the groups above are brought up to date first";
  EXPECT_EQ(triggers_finished[1], meet_trigger.get());
}

TEST(Lattice, TaskJoiningASecondGroupMovesToTheirMeet) {
  krel::group_ptr a = krel::create_group(), b = krel::create_group();
  task* t = krel::internal::make_cputask(task_attr::cpu_default, [] {});
  t->join_group(impl(a), false);
  // The task is already in a, so this join makes or finds a∧b and moves the task there.
  t->join_group(impl(b), false);
  krel::group_ptr ab = krel::intersect(a, b);
  EXPECT_EQ(t->get_group(), impl(ab));
  EXPECT_EQ(count(ab), 1u);
  // The count of a goes down by one for the task and up by one for the meet, which now has a task.
  EXPECT_EQ(count(a), 1u) << "a lost the task and gained the meet";
  EXPECT_EQ(count(b), 1u);
  t->join_group(impl(a), false);
  EXPECT_EQ(t->get_group(), impl(ab)) << "joining a group above changes nothing";
  t->unref();
  EXPECT_EQ(count(a), 0u);
  EXPECT_EQ(count(b), 0u);
}

TEST(Lattice, MeetBelowACanceledGroupIsCanceledAtBirthAndCancelReachesMeetsBelow) {
  krel::group_ptr a = krel::create_group(), b = krel::create_group(), c = krel::create_group();
  // Canceled before the meet exists, so the meet has to take the state over when it is made; for
  // b∧c below, the cancel comes afterwards and has to travel down.
  a->cancel();
  EXPECT_TRUE(krel::intersect(a, b)->canceled());
  krel::group_ptr bc = krel::intersect(b, c);
  EXPECT_FALSE(bc->canceled());
  c->cancel();
  EXPECT_TRUE(bc->canceled());
}

TEST(Lattice, AtMostTwoHundredLeavesIntersect) {
  std::vector<krel::group_ptr> leaves;
  for (int i = 0; i < 201; ++i) leaves.push_back(krel::create_group());
  krel::group_ptr meet = leaves[0];
  // Indexes 1 to 199 join leaf 0, which gives exactly 200 leaves, the largest order allowed.
  for (int i = 1; i < 200; ++i) meet = krel::intersect(meet, leaves[i]);
  EXPECT_EQ(impl(meet)->lattice_node()->order, 200u);
  try {
    krel::intersect(meet, leaves[200]);
    FAIL() << "no exception";
  } catch (const krel::internal::api_assert_exception& refused) {
    // 159 is the source line of the check in the header and has to follow when it moves.
    EXPECT_STREQ(refused.what(),
                 "include/krel/internal/task/group_misc: 159 lattice_node(): Too many groups intersected. Max is 200.");
  }
}

TEST(Lattice, MeetWithoutReferencesLeavesTheLattice) {
  int created = 0;
  const auto watching = krel::events::add_callback<krel::events::group_created>(
      [&](const krel::events::group_created&) { ++created; });
  krel::group_ptr a = krel::create_group(), b = krel::create_group();
  // Starts again from zero so that the two leaves are not counted among the meets.
  created = 0;
  // The returned handle is dropped at the end of the statement, and the meet goes with it.
  krel::intersect(a, b);
  EXPECT_TRUE(children(a).empty());
  // The meet must also leave the registry; an entry left behind could be found by the next
  // intersect of the same leaves.
  EXPECT_EQ(impl(a)->lattice_node()->registry->meets.begin(), impl(a)->lattice_node()->registry->meets.end());
  krel::intersect(a, b);
  krel::events::remove_callback(watching);
  EXPECT_EQ(created, 2) << "a new meet each time";
}

// Threads intersect, join and release at once; every count returns to zero and nothing leaks.
TEST(Lattice, ConcurrentIntersectionsAndTasksKeepCountsExact) {
  std::vector<krel::group_ptr> leaves;
  for (int i = 0; i < 4; ++i) leaves.push_back(krel::create_group());
  std::vector<std::thread> threads;
  for (int k = 0; k < 6; ++k) {
    threads.emplace_back([&leaves, k] {
      for (int round = 0; round < 300; ++round) {
        // The two indexes coincide in every fourth round: for k = 0 and round = 3 both are 3, and
        // the meet is then the leaf itself.
        krel::group_ptr meet = krel::intersect(leaves[(k + round) % 4], leaves[(k + 2 * round + 1) % 4]);
        task* t = krel::internal::make_cputask(task_attr::cpu_default, [] {});
        t->join_group(meet->get_impl(), false);
        // Unless this leaf already lies above the task's group, the task moves on to a deeper meet
        // while other threads link and unlink around it.
        t->join_group(leaves[round % 4]->get_impl(), false);
        t->unref();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const krel::group_ptr& leaf : leaves) {
    EXPECT_EQ(count(leaf), 0u);
    EXPECT_TRUE(children(leaf).empty());
  }
}

}  // namespace

namespace {

// A task of `low` that runs until it is let go.
class held_task {
 public:
  // The task refers to this object, so the object must stay in place and outlive the task;
  // expect_group_above lets the task go and waits for it.
  explicit held_task(const krel::group_ptr& low) { m_task->launch(low); }
  void let_go() { m_open = true; }
  bool finished() const { return krel::internal::task_state::is_finished(m_task->get_impl()->state().load()); }

 private:
  std::atomic<bool> m_open{false};
  krel::task_ptr<> m_task = krel::create_task([this] {
    while (!m_open.load()) std::this_thread::yield();
  });
};

// A group above the held task's meet counts the task, passes its cancel on to the meet, and its
// wait returns only once the task has finished.
void expect_group_above(const krel::group_ptr& above, const krel::group_ptr& low, held_task& held) {
  // One direction of the link is enough here; the count, the cancel and the wait below show
  // whether it works.
  EXPECT_TRUE(contains(children(above), low) || contains(parents(low), above));
  EXPECT_EQ(count(above), 1u) << "the task of the lower meet belongs to the group above";
  // The cancel comes while the task is still held, so the wait that follows cannot return merely
  // because the task was done before.
  above->cancel();
  EXPECT_TRUE(low->canceled());
  held.let_go();
  above->wait_for();
  EXPECT_TRUE(held.finished());
  EXPECT_EQ(count(above), 0u);
}

// p = 1∧3 lies above (1∧2)∧(3∧4), though neither operand of that meet lies below p: the new meet
// goes below p too.
TEST(Lattice, NewMeetGoesBelowEveryExistingMeetAboveIt) {
  krel::group_ptr one = krel::create_group(), two = krel::create_group(), three = krel::create_group(),
                  four = krel::create_group();
  krel::group_ptr p = krel::intersect(one, three);
  // As leaf sets, p is {1, 3} and this meet is {1, 2, 3, 4}, while its operands are {1, 2} and {3,
  // 4}. Looking just below the operands would miss p.
  krel::group_ptr low = krel::intersect(krel::intersect(one, two), krel::intersect(three, four));
  EXPECT_TRUE(contains(parents(low), p));
  held_task held(low);
  expect_group_above(p, low, held);
}

// Below 1∧2 lies (1∧3∧4)∧(2∧3∧4), though every path down to it from 1 or 2 passes a meet that
// does not lie below 1∧2: the new meet still goes above it.
TEST(Lattice, NewMeetGoesAboveEveryExistingMeetBelowIt) {
  krel::group_ptr one = krel::create_group(), two = krel::create_group(), three = krel::create_group(),
                  four = krel::create_group();
  krel::group_ptr three_four = krel::intersect(three, four);
  krel::group_ptr low = krel::intersect(krel::intersect(one, three_four), krel::intersect(two, three_four));
  held_task held(low);
  // Made after the task was launched, so the new meet has to take the count over from low at once;
  // a count of 0 would let its wait return early.
  krel::group_ptr m = krel::intersect(one, two);
  EXPECT_TRUE(contains(children(m), low));
  expect_group_above(m, low, held);
}

// The text form counts a group's lattice links while other threads link and unlink meets below it.
TEST(Lattice, TextFormWhileMeetsComeAndGo) {
  krel::group_ptr a = krel::create_group();
  std::vector<krel::group_ptr> others;
  for (int i = 0; i < 4; ++i) others.push_back(krel::create_group());
  // Without this a might still have the text of a group outside the lattice, which lists no
  // children.
  krel::intersect(a, others[0]);  // both take part in the lattice from now on
  std::atomic<bool> done{false};
  std::vector<std::thread> makers;
  for (int k = 0; k < 4; ++k) {
    makers.emplace_back([&, k] {
      for (int round = 0; round < 2000; ++round) {
        krel::group_ptr meet = krel::intersect(a, others[k]);
        // In each fourth round this names the same leaf as the line above and gives the same meet
        // again; otherwise it links one more level below it.
        krel::group_ptr deeper = krel::intersect(meet, others[(k + round) % 4]);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      EXPECT_NE(a->to_string().find(", children: "), std::string::npos);
      // The text is not checked; forming it while the links change is the point.
      others[0]->to_string();
    }
  });
  // The makers are joined before the flag is set, so the reader keeps reading for as long as meets
  // come and go.
  for (std::thread& maker : makers) maker.join();
  done = true;
  reader.join();
  EXPECT_TRUE(children(a).empty());
}

}  // namespace

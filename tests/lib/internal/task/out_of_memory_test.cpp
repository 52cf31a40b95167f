// Steps that allocate while they hold a task's lock bit or a bucket mutex, run with one allocation
// failing: each step in turn makes the n-th allocation of the calling thread fail, for every n up
// to one past the step's last allocation. Whatever happens, no lock stays held, finishing always
// finishes the task, and every count comes back to zero.

#include "lib/internal/task/unlaunched_task_cache.hh"

#include <krel/group.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// The allocations of the calling thread left before the one that fails; 0 when none fails.
thread_local long t_allocations_before_failure = 0;

void* allocate(std::size_t size) {
  if (t_allocations_before_failure > 0 && --t_allocations_before_failure == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using krel::internal::group;
using krel::internal::make_cputask;
using krel::internal::task;
using krel::internal::task_state;
using krel::internal::unlaunched_task_cache;
namespace task_attr = krel::internal::task_attr;

// Makes the n-th allocation of this thread fail while it lives.
class failing_allocation {
 public:
  explicit failing_allocation(long n) { t_allocations_before_failure = n; }
  ~failing_allocation() { t_allocations_before_failure = 0; }
  // Whether the failing allocation came.
  static bool came() { return t_allocations_before_failure == 0; }
};

bool locked(task* t) { return (t->state().load() & task_state::locked) != 0; }
bool finished(task* t) { return task_state::is_finished(t->state().load()); }

// Runs `step` with the n-th allocation failing, for n = 1, 2, ... until a run passes without the
// failure; `check` is called after each run with whether the step threw bad_alloc.
template <typename Setup, typename Step, typename Check>
void with_each_allocation_failing(Setup setup, Step step, Check check) {
  for (long n = 1;; ++n) {
    auto objects = setup();
    bool threw = false;
    bool failure_came;
    {
      failing_allocation failing(n);
      try {
        step(objects);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failure_came = failing_allocation::came();
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    check(objects, threw);
    if (!failure_came) return;
    ASSERT_LT(n, 100) << "the step allocates without end";
  }
}

// A task with an exception state whose finish hands its exceptions to two successors and its group.
struct failed_task {
  krel::group_ptr g = krel::create_group();
  task* t = make_cputask(task_attr::cpu_default, [] {});
  task* successors[2] = {make_cputask(task_attr::cpu_default, [] {}), make_cputask(task_attr::cpu_default, [] {})};

  failed_task() {
    t->join_group(g->get_impl(), false);
    for (task* s : successors) task::add_task_dependence(t, s);
    t->state().lock();
    t->add_exception_locked(std::make_exception_ptr(std::runtime_error("inherited")));
    t->state().unlock();
    t->ref();  // the launch's reference, which the finish drops
  }
};

TEST(OutOfMemory, FinishAlwaysFinishesTheTaskAndLeavesItsGroup) {
  with_each_allocation_failing(
      [] { return std::make_unique<failed_task>(); },
      [](std::unique_ptr<failed_task>& f) { f->t->finish(true, nullptr, true, false); },
      [](std::unique_ptr<failed_task>& f, bool threw) {
        EXPECT_FALSE(threw) << "finishing let the failure out";
        EXPECT_TRUE(finished(f->t));
        EXPECT_FALSE(locked(f->t));
        EXPECT_EQ(f->g->get_impl()->task_count(), 0u) << "the task left its group";
        for (task* s : f->successors) {
          EXPECT_FALSE(locked(s));
          EXPECT_TRUE(s->state().load() & task_state::cancel_requested);
          s->unref();
        }
        f->t->unref();
      });
}

// The finish of a task that nobody holds, whose exception goes to its group.
TEST(OutOfMemory, AnAnonymousTaskThatFailedLeavesItsGroup) {
  struct anonymous_task {
    krel::group_ptr g = krel::create_group();
    std::exception_ptr error = std::make_exception_ptr(std::runtime_error("body"));
    task* t = nullptr;
    anonymous_task() {
      g->get_impl()->inc_task_counter();
      t = make_cputask(task_attr::cpu_default | task_attr::anonymous, [] {}, g->get_impl());
    }
  };
  with_each_allocation_failing(
      [] { return std::make_unique<anonymous_task>(); },
      [](std::unique_ptr<anonymous_task>& a) {
        a->t->finish(true, a->error, true, false);
      },
      [](std::unique_ptr<anonymous_task>& a, bool threw) {
        EXPECT_FALSE(threw) << "finishing let the failure out";
        EXPECT_EQ(a->g->get_impl()->task_count(), 0u) << "the task left its group";
      });
}

// Canceling the head of a chain whose tasks belong to a group: each task reached leaves the group
// under its lock bit.
TEST(OutOfMemory, CancelingAChainLeavesNoTaskLocked) {
  struct chain {
    krel::group_ptr g = krel::create_group();
    krel::task_ptr<> links[3] = {krel::create_task([] {}), krel::create_task([] {}), krel::create_task([] {})};
    chain() {
      links[0]->then(links[1]);
      links[1]->then(links[2]);
      for (int i = 1; i < 3; ++i) links[i]->get_impl()->join_group(g->get_impl(), false);
    }
  };
  with_each_allocation_failing(
      [] { return std::make_unique<chain>(); }, [](std::unique_ptr<chain>& c) { c->links[0]->cancel(); },
      [](std::unique_ptr<chain>& c, bool) {
        for (const krel::task_ptr<>& link : c->links) EXPECT_FALSE(locked(link->get_impl()));
        for (krel::task_ptr<>& link : c->links) link.reset();
        EXPECT_EQ(c->g->get_impl()->task_count(), 0u);
      });
}

// A dependence on a predecessor that will never run cancels the successor under its lock bit; one
// on a canceled predecessor copies the predecessor's exceptions under the successor's.
TEST(OutOfMemory, RefusedDependencesLeaveNoTaskLocked) {
  struct refused_pair {
    krel::group_ptr g = krel::create_group();
    krel::task_ptr<> unstarted = krel::create_task([] {});
    krel::task_ptr<> failed = krel::create_task([] { throw std::runtime_error("failed"); });
    krel::task_ptr<> successors[2] = {krel::create_task([] {}), krel::create_task([] {})};
    refused_pair() {
      unstarted->cancel();
      failed->launch();
      try {
        failed->wait_for();
      } catch (const std::runtime_error&) {
      }
      for (krel::task_ptr<>& s : successors) s->get_impl()->join_group(g->get_impl(), false);
    }
  };
  with_each_allocation_failing(
      [] { return std::make_unique<refused_pair>(); },
      [](std::unique_ptr<refused_pair>& r) {
        try {
          r->unstarted->then(r->successors[0]);
        } catch (const std::bad_alloc&) {
        }
        r->failed->then(r->successors[1]);
      },
      [](std::unique_ptr<refused_pair>& r, bool) {
        for (task* t : {r->unstarted->get_impl(), r->failed->get_impl(), r->successors[0]->get_impl(),
                        r->successors[1]->get_impl()})
          EXPECT_FALSE(locked(t));
        for (krel::task_ptr<>& s : r->successors) s.reset();
        EXPECT_EQ(r->g->get_impl()->task_count(), 0u);
      });
}

// Joining a group through the unlaunched-task cache, and the group's cancel walk over the cache.
TEST(OutOfMemory, TheCacheStaysConsistentWithItsTasks) {
  struct cached {
    krel::group_ptr g = krel::create_group();
    std::vector<krel::task_ptr<>> tasks;
    std::size_t size_before = unlaunched_task_cache::get_size();
    cached() {
      for (int i = 0; i < 3; ++i) tasks.push_back(krel::create_task([] {}));
    }
  };
  auto consistent = [](std::unique_ptr<cached>& c, bool) {
    std::size_t flagged = 0;
    for (const krel::task_ptr<>& t : c->tasks) {
      EXPECT_FALSE(locked(t->get_impl()));
      if (t->get_impl()->state().load() & task_state::in_cache) ++flagged;
    }
    EXPECT_EQ(unlaunched_task_cache::get_size(), c->size_before + flagged) << "the cache holds the flagged tasks";
    c->tasks.clear();
    EXPECT_EQ(unlaunched_task_cache::get_size(), c->size_before);
    EXPECT_EQ(c->g->get_impl()->task_count(), 0u);
  };
  with_each_allocation_failing(
      [] { return std::make_unique<cached>(); },
      [](std::unique_ptr<cached>& c) {
        for (krel::task_ptr<>& t : c->tasks) c->g->add(t.get());
      },
      consistent);
  with_each_allocation_failing(
      [] {
        auto c = std::make_unique<cached>();
        for (krel::task_ptr<>& t : c->tasks) c->g->add(t.get());
        return c;
      },
      [](std::unique_ptr<cached>& c) { c->g->cancel(); }, consistent);
}

}  // namespace

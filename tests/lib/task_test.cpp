// Tasks through the public interface, run by the runtime's workers.

#include "event_log.hh"
#include "stress.hh"

#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::events::event_id;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int long_chain = 100000;
constexpr int rounds = 300;
#else
constexpr int long_chain = 1000000;
constexpr int rounds = 3000;
#endif

TEST(Tasks, DependentTasksRunInOrderAndSeeTheirPredecessorsWork) {
  std::vector<int> order;
  std::mutex guard;
  auto record = [&](int step) {
    std::lock_guard<std::mutex> hold(guard);
    order.push_back(step);
  };
  krel::task_ptr<> a = krel::create_task([&] { record(1); });
  krel::task_ptr<> b = krel::create_task([&] { record(2); });
  krel::task_ptr<> c = krel::create_task([&] { record(3); });
  a->then(b);
  b->then(c);
  c->launch();
  b->launch();
  a->launch();
  c->wait_for();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Each finished link sends the next to its own worker's deque: the chain takes no stack per link.
TEST(Tasks, AChainOfAMillionTasksCompletes) {
  std::atomic<int> ran{0};
  std::vector<krel::task_ptr<>> chain;
  chain.reserve(long_chain);
  for (int i = 0; i < long_chain; ++i) {
    chain.push_back(krel::create_task([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
    if (i > 0) chain[i - 1]->then(chain[i]);
  }
  for (int i = long_chain - 1; i >= 0; --i) chain[i]->launch();
  chain.back()->wait_for();
  EXPECT_EQ(ran.load(), long_chain);
}

// Launch and cancel race with the predecessor's finish: the body runs at most once, and the task
// finishes exactly once, either way.
TEST(Tasks, LaunchCancelAndAFinishingPredecessorRaceWithoutRunningTwice) {
  for (int round = 0; round < rounds; ++round) {
    krel_test::event_log log;
    std::atomic<int> runs{0};
    krel::task_ptr<> before = krel::create_task([] {});
    krel::task_ptr<> contested = krel::create_task([&runs] { runs.fetch_add(1); });
    before->then(contested);
    krel_test::start_line at_once(3);
    std::thread launcher([&] {
      at_once.arrive();
      contested->launch();
    });
    std::thread canceler([&] {
      at_once.arrive();
      contested->cancel();
    });
    at_once.arrive();
    before->launch();
    launcher.join();
    canceler.join();
    try {
      contested->wait_for();
    } catch (const krel::canceled_exception&) {
    }
    // A wait may return as soon as the task is asked to cancel; its finish comes when the last
    // of the racing steps has passed.
    krel_test::eventually([&] { return log.count(event_id::task_finished, contested->get_impl()) != 0; });
    before->wait_for();
    EXPECT_LE(runs.load(), 1);
    ASSERT_EQ(log.count(event_id::task_finished, contested->get_impl()), 1) << "round " << round;
  }
}

TEST(Tasks, OneExceptionIsRethrownAsItself) {
  krel::task_ptr<> failing = krel::create_task([] { throw std::invalid_argument("bad input"); });
  failing->launch();
  try {
    failing->wait_for();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "bad input");
  }
  EXPECT_THROW(failing->wait_for(), std::invalid_argument) << "the task keeps its outcome";
}

// A wait on a task asked to cancel may return before all its predecessors have handed on their
// exceptions, so the test waits for the predecessors first.
TEST(Tasks, TwoInheritedExceptionsComeAsOneAggregateThatOutlivesTheTask) {
  std::vector<std::exception_ptr> kept;
  {
    krel::task_ptr<> first = krel::create_task([] { throw std::runtime_error("first"); });
    krel::task_ptr<> second = krel::create_task([] { throw std::logic_error("second"); });
    krel::task_ptr<> after = krel::create_task([] {});
    first->then(after);
    second->then(after);
    after->launch();
    first->launch();
    second->launch();
    EXPECT_THROW(first->wait_for(), std::runtime_error);
    EXPECT_THROW(second->wait_for(), std::logic_error);
    try {
      krel::task_ptr<> waited = std::move(after);
      waited->wait_for();
      FAIL() << "no exception";
    } catch (const krel::aggregate_exception& all) {
      // every handle of `after` is gone by now
      ASSERT_EQ(all.get_count(), 2u);
      kept = all.get_exceptions();
    }
  }
  ASSERT_EQ(kept.size(), 2u);
  int runtime_errors = 0, logic_errors = 0;
  for (const std::exception_ptr& one : kept) {
    try {
      std::rethrow_exception(one);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "first");
      ++runtime_errors;
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "second");
      ++logic_errors;
    }
  }
  EXPECT_EQ(runtime_errors, 1);
  EXPECT_EQ(logic_errors, 1);
}

TEST(Tasks, AbortedTaskIsCanceledWithoutAnException) {
  krel::task_ptr<> aborted = krel::create_task([] { krel::abort_task(); });
  aborted->launch();
  EXPECT_THROW(aborted->wait_for(), krel::canceled_exception);
  try {
    krel::abort_task();
    FAIL() << "no exception";
  } catch (const krel::api_exception& refused) {
    EXPECT_STREQ(refused.what(), "src/lib/task: 21 abort_task(): Error: you must call abort_on_cancel from within a task.");
  }
}

TEST(Tasks, WaitsWorkFromAForeignThreadAndFromInsideATask) {
  std::atomic<int> done{0};
  std::thread foreign([&done] {
    krel::task_ptr<> t = krel::create_task([&done] { done.fetch_add(1); });
    t->launch();
    t->wait_for();
  });
  foreign.join();
  krel::task_ptr<> outer = krel::create_task([&done] {
    krel::task_ptr<> inner = krel::create_task([&done] { done.fetch_add(1); });
    inner->launch();
    inner->wait_for();
    done.fetch_add(1);
  });
  outer->launch();
  outer->wait_for();
  EXPECT_EQ(done.load(), 3);
}

// The statements run in a forked child, which has no workers: the task is executed by the child's
// own thread.
void execute_here(krel::task_ptr<> t) {
  t->get_impl()->set_launched(true);
  t->get_impl()->execute(nullptr, 0);
}

TEST(TasksDeathTest, MisuseEscapingABodyIsAFatalStopNamingIt) {
  EXPECT_EXIT(execute_here(krel::create_task([] {
                throw krel::api_exception("not now", "src/lib/somewhere", 7, "operate");
              })),
              testing::ExitedWithCode(1),
              "src/lib/internal/task/task:510 execute\\(\\) Uncaught N4krel15error_exceptionE from src/lib/somewhere:7 "
              "operate\\(\\) with message \\[src/lib/somewhere: 7 operate\\(\\): not now\\]");
}

struct unusual_exception : krel::krel_exception {
  const char* what() const noexcept override { return "something unusual"; }
};

TEST(TasksDeathTest, AnUnknownKrelExceptionEscapingABodyIsAFatalStop) {
  EXPECT_EXIT(execute_here(krel::create_task([] { throw unusual_exception(); })), testing::ExitedWithCode(1),
              "Unreachable code triggered in function 'execute' at src/lib/internal/task/task:529 Unknown exception "
              "occurred \\[something unusual\\]");
}

TEST(Groups, TwoFailingTasksGiveAnAggregateOfTwo) {
  krel::group_ptr g = krel::create_group();
  krel::launch(g, [] { throw std::runtime_error("one"); });
  krel::launch(g, [] { throw std::runtime_error("two"); });
  krel::launch(g, [] {});
  try {
    g->wait_for();
    FAIL() << "no exception";
  } catch (const krel::aggregate_exception& all) {
    EXPECT_EQ(all.get_count(), 2u);
  }
}

TEST(Groups, ACanceledGroupsUnstartedTasksDoNotRun) {
  krel::group_ptr g = krel::create_group();
  std::atomic<bool> ran{false};
  krel::task_ptr<> gate = krel::create_task([] {});
  krel::task_ptr<> held = krel::create_task([&ran] { ran = true; });
  gate->then(held);
  held->launch(g);
  g->cancel();
  gate->launch();
  EXPECT_THROW(g->wait_for(), krel::canceled_exception);
  EXPECT_THROW(held->wait_for(), krel::canceled_exception);
  EXPECT_FALSE(ran.load());
}

// Threads keep adding tasks to one group while others wait for it: every wait returns, and every
// task ran exactly once.
TEST(Groups, WaitersAndManyJoiningThreadsAgreeOnTheCount) {
  krel::group_ptr g = krel::create_group("busy");
  constexpr int producers = 4;
  const int per_producer = rounds * 4;
  std::atomic<int> ran{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_producer; ++i) krel::launch(g, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    });
  }
  std::thread waiter([&] {
    while (producing.load()) g->wait_for();
  });
  for (std::thread& t : threads) t.join();
  producing = false;
  waiter.join();
  g->wait_for();
  EXPECT_EQ(ran.load(), producers * per_producer);
  EXPECT_EQ(g->get_impl()->task_count(), 0u);
}

// Counts its own end, wherever the body it belongs to ends: run, or dropped by a cancel.
class disposal {
 public:
  explicit disposal(std::atomic<int>* count) : m_count(count) {}
  disposal(disposal&& other) noexcept : m_count(other.m_count) { other.m_count = nullptr; }
  disposal& operator=(disposal&&) = delete;
  ~disposal() {
    if (m_count != nullptr) m_count->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int>* m_count;
};

// Threads launch handle-less tasks into a group while another cancels it: every task runs at most
// once, none that was launched after its launcher saw the cancel runs, every body is disposed of,
// and the group's count comes back to zero, so that its wait returns.
TEST(Groups, LaunchesRacingACancelEndEveryTaskOnceAndEmptyTheGroup) {
  constexpr int launchers = 3;
  constexpr int per_launcher = 64;
  constexpr int total = launchers * per_launcher;
  std::mt19937 random(13);
  for (int round = 0; round < rounds / 10; ++round) {
    krel::group_ptr g = krel::create_group();
    std::vector<std::atomic<int>> runs(total);
    std::vector<char> after_cancel(total, 0);
    std::atomic<int> disposed{0};
    const int cancel_delay = static_cast<int>(random() % 2000);
    std::vector<std::thread> threads;
    for (int l = 0; l < launchers; ++l) {
      threads.emplace_back([&, l] {
        for (int i = l * per_launcher; i < (l + 1) * per_launcher; ++i) {
          after_cancel[i] = g->canceled() ? 1 : 0;
          krel::launch(g, [&runs, i, d = disposal(&disposed)] { runs[i].fetch_add(1, std::memory_order_relaxed); });
        }
      });
    }
    threads.emplace_back([&] {
      for (volatile int spin = 0; spin < cancel_delay; spin = spin + 1) {
      }
      g->cancel();
    });
    for (std::thread& t : threads) t.join();
    // Canceled tasks report to the group: one of them as itself, more as an aggregate.
    try {
      g->wait_for();
    } catch (const krel::canceled_exception&) {
    } catch (const krel::aggregate_exception&) {
    }
    krel_test::wait_until([&] { return disposed.load() == total; }, "every body to be disposed of");
    for (int i = 0; i < total; ++i) {
      ASSERT_LE(runs[i].load(), 1) << "task " << i << " of round " << round;
      if (after_cancel[i]) ASSERT_EQ(runs[i].load(), 0) << "task " << i << " of round " << round;
    }
    EXPECT_EQ(g->get_impl()->task_count(), 0u);
  }
}

TEST(Groups, AddTakesATaskHandle) {
  krel::group_ptr g = krel::create_group();
  std::atomic<bool> ran{false};
  krel::task_ptr<> t = krel::create_task([&ran] { ran = true; });
  g->add(t);
  EXPECT_EQ(t->get_impl()->get_group(), g->get_impl());
  t->launch();
  g->wait_for();
  EXPECT_TRUE(ran.load());
  EXPECT_THROW(g->add(krel::task_ptr<>()), krel::internal::api_assert_exception);
}

TEST(Groups, TaskInTwoGroupsCountsInTheirMeet) {
  krel::group_ptr a = krel::create_group(), b = krel::create_group();
  std::atomic<bool> release{false};
  krel::task_ptr<> t = krel::create_task([&release] {
    while (!release.load()) std::this_thread::yield();
  });
  a->add(t.get());
  b->add(t.get());
  krel::group_ptr both = krel::intersect(a, b);
  EXPECT_EQ(t->get_impl()->get_group(), both->get_impl());
  t->launch();
  release = true;
  both->wait_for();
  a->wait_for();
  b->wait_for();
  EXPECT_EQ(a->get_impl()->task_count(), 0u);
}

}  // namespace

namespace {

// An unstarted task asked to cancel, whose predecessor has not run yet: it finishes only when the
// predecessor does, and then carries the predecessor's exception. `dependences_on_it` counts the
// dependences recorded on it since; a waiter's dependence is one of them.
class pending_cancel {
 public:
  pending_cancel()
      : m_recording(krel::events::add_callback<krel::events::new_dependency>(
            [this](const krel::events::new_dependency& r) {
              if (r.predecessor == m_task->get_impl()) dependences_on_it.fetch_add(1);
            })) {
    m_gate->then(m_task);
    m_task->launch();
    m_task->cancel();
  }
  ~pending_cancel() { krel::events::remove_callback(m_recording); }

  krel::task_ptr<>& task() { return m_task; }
  void open_gate() { m_gate->launch(); }
  bool finished() const { return krel::internal::task_state::is_finished(m_task->get_impl()->state().load()); }

  std::atomic<int> dependences_on_it{0};

 private:
  krel::task_ptr<> m_gate = krel::create_task([] { throw std::runtime_error("late"); });
  krel::task_ptr<> m_task = krel::create_task([] { ADD_FAILURE() << "a canceled task ran"; });
  krel::events::registration m_recording;
};

std::string outcome_of_wait(const krel::task_ptr<>& t) {
  try {
    t->wait_for();
    return "completed";
  } catch (const std::runtime_error& error) {
    return error.what();
  } catch (const krel::canceled_exception&) {
    return "canceled";
  } catch (const krel::aggregate_exception& all) {
    return "aggregate of " + std::to_string(all.get_count());
  }
}

// The gate opens once the waiter is known to wait: it returned, or its dependence was recorded.
TEST(Tasks, AWaitForAnUnstartedCanceledTaskReturnsOnlyOnceItHasFinished) {
  struct waiter_kind {
    const char* name;
    bool inside_a_task;
  };
  for (const waiter_kind kind : {waiter_kind{"a thread that runs no task", false}, waiter_kind{"a task", true}}) {
    pending_cancel pending;
    std::atomic<bool> returned{false};
    std::string outcome;
    bool finished_at_return = false;
    auto wait = [&] {
      outcome = outcome_of_wait(pending.task());
      finished_at_return = pending.finished();
      returned = true;
    };
    std::thread waiter;
    krel::task_ptr<> waiting_task = krel::create_task(wait);
    if (kind.inside_a_task) {
      waiting_task->launch();
    } else {
      waiter = std::thread(wait);
    }
    krel_test::wait_until([&] { return returned.load() || pending.dependences_on_it.load() > 0; }, "the waiter waits");
    pending.open_gate();
    krel_test::wait_until([&] { return returned.load(); }, "the wait returns");
    if (kind.inside_a_task) {
      waiting_task->wait_for();
    } else {
      waiter.join();
    }
    EXPECT_TRUE(finished_at_return) << kind.name;
    EXPECT_EQ(outcome, "late") << kind.name << ": the final outcome";
    EXPECT_EQ(outcome_of_wait(pending.task()), "late") << kind.name;
  }
}

// The task that finishes after it ends only once it has finished, with its exception.
TEST(Tasks, AFinishAfterAnUnstartedCanceledTaskCompletesOnlyOnceItHasFinished) {
  pending_cancel pending;
  // Shared with the callback: a worker's firing under way (the main thread's wait ends when its stub
  // task's body has run, before the stub finishes) may call it after its removal, and after the test
  // has returned.
  struct finished_tasks {
    std::mutex guard;
    std::vector<const void*> tasks;
  };
  const auto finished = std::make_shared<finished_tasks>();
  const auto recording = krel::events::add_callback<krel::events::task_finished>(
      [finished](const krel::events::task_finished& r) {
        std::lock_guard<std::mutex> hold(finished->guard);
        finished->tasks.push_back(r.finished_task);
      });
  krel::internal::task* const awaited = pending.task()->get_impl();
  krel::task_ptr<> after = krel::create_task([awaited] { krel::internal::current_task()->finish_after(awaited); });
  after->launch();
  auto after_finished = [&] { return krel::internal::task_state::is_finished(after->get_impl()->state().load()); };
  krel_test::wait_until([&] { return after_finished() || pending.dependences_on_it.load() > 0; },
                        "the finish-after task waits");
  pending.open_gate();
  EXPECT_EQ(outcome_of_wait(after), "late");
  krel::events::remove_callback(recording);
  std::lock_guard<std::mutex> hold(finished->guard);
  const std::vector<const void*>& seen = finished->tasks;
  const auto at = [&](const void* t) { return std::find(seen.begin(), seen.end(), t) - seen.begin(); };
  EXPECT_LT(at(awaited), at(after->get_impl())) << "the awaited task finishes first";
}

// Random graphs whose tasks throw, or are asked to cancel while the graph runs: every wait returns
// once its task has finished, and a second wait reports the same outcome.
TEST(Tasks, WaitsInARandomGraphReportEachTasksFinalOutcome) {
  constexpr int size = 40;
  for (int round = 0; round < static_cast<int>(krel_test::stress_size(60)); ++round) {
    std::mt19937 random(static_cast<unsigned>(round));
    std::vector<krel::task_ptr<>> tasks;
    for (int i = 0; i < size; ++i) {
      tasks.push_back(krel::create_task([i] {
        // Long enough for the waits to find tasks that have not started.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (i % 7 == 3) throw std::runtime_error("thrown by " + std::to_string(i));
      }));
      for (int k = 0; k < 2 && i > 0; ++k) tasks[random() % i]->then(tasks[i]);
    }
    std::vector<int> order(size);
    for (int i = 0; i < size; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<int> canceled(order.begin(), order.begin() + size / 4);
    std::shuffle(order.begin(), order.end(), random);
    krel_test::start_line at_once(2);
    std::thread canceler([&] {
      at_once.arrive();
      for (int i : canceled) tasks[i]->cancel();
    });
    at_once.arrive();
    for (int i : order) tasks[i]->launch();
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order) {
      const std::string first = outcome_of_wait(tasks[i]);
      ASSERT_TRUE(krel::internal::task_state::is_finished(tasks[i]->get_impl()->state().load()))
          << "round " << round << ", task " << i;
      ASSERT_EQ(outcome_of_wait(tasks[i]), first) << "round " << round << ", task " << i;
    }
    canceler.join();
  }
}

// Random graphs with fan-outs and fan-ins, some of whose bodies launch a child and wait for it: each
// task runs exactly once, after every predecessor. A worker that finishes a task takes the
// successors it made ready next, newest first, and leaves the rest to thieves; a wait hands its
// core to another loop meanwhile.
TEST(Tasks, RandomGraphsWithFanOutsAndWaitsRunEachTaskOnceAfterItsPredecessors) {
  constexpr int size = 300;
  for (int round = 0; round < static_cast<int>(krel_test::stress_size(300)); ++round) {
    std::mt19937 random(static_cast<unsigned>(round));
    std::vector<std::atomic<int>> runs(size);
    std::vector<std::vector<int>> predecessors(size);
    std::atomic<int> early{0}, ran{0};
    std::vector<krel::task_ptr<>> tasks;
    for (int i = 0; i < size; ++i) {
      const int fan_in = i == 0 ? 0 : static_cast<int>(random() % 4);
      for (int k = 0; k < fan_in; ++k) {
        // Mostly recent tasks, so that some have many successors.
        const int p = i - 1 - static_cast<int>(random() % std::min(i, k == 0 ? 3 : i));
        if (std::find(predecessors[i].begin(), predecessors[i].end(), p) == predecessors[i].end())
          predecessors[i].push_back(p);
      }
      tasks.push_back(krel::create_task([&, i] {
        for (int p : predecessors[i])
          if (runs[p].load(std::memory_order_acquire) == 0) early.fetch_add(1);
        if (i % 17 == 5) {
          krel::task_ptr<> child = krel::create_task([] {});
          child->launch();
          child->wait_for();
        }
        runs[i].fetch_add(1, std::memory_order_release);
        ran.fetch_add(1, std::memory_order_release);
      }));
      for (int p : predecessors[i]) tasks[p]->then(tasks[i]);
    }
    std::vector<int> order(size);
    for (int i = 0; i < size; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order) tasks[i]->launch();
    krel_test::wait_until([&] { return ran.load(std::memory_order_acquire) >= size; },
                          "every task of the graph to run");
    for (int i : order) tasks[i]->wait_for();
    int never = 0, again = 0;
    for (const std::atomic<int>& ran : runs) {
      never += ran.load() == 0;
      again += ran.load() > 1;
    }
    ASSERT_EQ(never, 0) << "round " << round;
    ASSERT_EQ(again, 0) << "round " << round;
    ASSERT_EQ(early.load(), 0) << "round " << round;
  }
}

// Dependences that could never be satisfied are refused, and leave both tasks as they were.
TEST(Tasks, DependencesThatWouldWaitForeverAreRefused) {
  krel::task_ptr<> a = krel::create_task([] {}), b = krel::create_task([] {}), c = krel::create_task([] {});
  auto preds = [](const krel::task_ptr<>& t) {
    return krel::internal::task_state::predecessors(t->get_impl()->state().load());
  };
  EXPECT_THROW(a->then(a), krel::api_exception) << "a task made its own predecessor";
  EXPECT_EQ(preds(a), 0u);
  a->then(b);
  EXPECT_THROW(b->then(a), krel::api_exception) << "a two-task cycle";
  b->then(c);
  EXPECT_THROW(c->then(a), krel::api_exception) << "a three-task cycle";
  EXPECT_EQ(preds(a), 0u);
  EXPECT_EQ(preds(b), 1u);
  EXPECT_EQ(preds(c), 1u);
  c->launch();
  b->launch();
  a->launch();
  c->wait_for();
}

TEST(Tasks, ATaskCannotWaitForItselfNorForATaskThatRunsAfterIt) {
  krel::task_ptr<> later = krel::create_task([] {});
  std::vector<std::string> refusals;
  krel::internal::task* self = nullptr;
  krel::task_ptr<> t = krel::create_task([&] {
    const std::function<void()> attempts[] = {
        [&] { self->wait(); },
        [&] { later->wait_for(); },
        [&] { self->finish_after(self); },
        [&] { self->finish_after(later->get_impl()); },
    };
    for (const std::function<void()>& attempt : attempts) {
      try {
        attempt();
        refusals.push_back("not refused");
      } catch (const krel::api_exception& refused) {
        refusals.push_back(refused.get_message());
      }
    }
  });
  self = t->get_impl();
  t->then(later);
  later->launch();
  t->launch();
  later->wait_for();
  ASSERT_EQ(refusals.size(), 4u);
  for (const std::string& refusal : refusals) EXPECT_NE(refusal, "not refused");
}

}  // namespace

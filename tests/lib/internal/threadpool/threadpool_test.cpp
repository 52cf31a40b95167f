#include "event_log.hh"
#include "lib/internal/threadpool/blocking_thread_adaptor.hh"
#include "lib/internal/threadpool/threadpool.hh"

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <stress.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using krel::events::event_id;
using krel::internal::blocking_thread_adaptor;
using krel::internal::locked_threadpool;
using krel::internal::pool_detail::kernel_thread_id;
namespace task_attr = krel::internal::task_attr;
using function_pool = locked_threadpool<std::function<void()>>;

// A gate that jobs wait at until the test opens it.
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_open = true;
    m_condition.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_condition.wait(hold, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_open = false;
};

TEST(ThreadPool, StartsAThreadPerBusyJobAndReusesTheMostRecentlyIdleFirst) {
  function_pool pool;
  gate first_may_end, second_may_end;
  std::promise<std::uint32_t> first_thread, second_thread;
  pool.schedule([&] {
    first_thread.set_value(kernel_thread_id());
    first_may_end.pass();
  });
  pool.schedule([&] {
    second_thread.set_value(kernel_thread_id());
    second_may_end.pass();
  });
  const std::uint32_t first = first_thread.get_future().get();
  const std::uint32_t second = second_thread.get_future().get();
  EXPECT_NE(first, second);
  EXPECT_EQ(pool.thread_count(), 2u);

  // The second job ends first, then the first: the first's thread went idle last.
  second_may_end.open();
  krel_test::wait_until([&] { return pool.idle_count() == 1; });
  first_may_end.open();
  krel_test::wait_until([&] { return pool.idle_count() == 2; });

  std::promise<std::uint32_t> third_thread;
  pool.schedule([&] { third_thread.set_value(kernel_thread_id()); });
  EXPECT_EQ(third_thread.get_future().get(), first);
  std::promise<std::uint32_t> fourth_thread;
  krel_test::wait_until([&] { return pool.idle_count() == 2; });
  pool.schedule([&] { fourth_thread.set_value(kernel_thread_id()); });
  EXPECT_EQ(fourth_thread.get_future().get(), first);
  EXPECT_EQ(pool.thread_count(), 2u);
}

// A pool thread runs on a stack of the pool's own making, as large as a thread made with default
// attributes gets, with its own record from the start.
TEST(ThreadPool, ThreadsHaveTheDefaultStackAndTheirOwnRuntimeRecord) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t default_size = 0;
  pthread_attr_getstacksize(&defaults, &default_size);
  pthread_attr_destroy(&defaults);

  function_pool pool;
  std::promise<std::size_t> stack_size;
  std::promise<krel::internal::tls::info*> record;
  pool.schedule([&] {
    pthread_attr_t mine;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &mine) == 0) {
      pthread_attr_getstacksize(&mine, &size);
      pthread_attr_destroy(&mine);
    }
    stack_size.set_value(size);
    record.set_value(krel::internal::tls::get_info());
  });
  EXPECT_GE(stack_size.get_future().get(), default_size);
  krel::internal::tls::info* const own = record.get_future().get();
  EXPECT_NE(own, krel::internal::tls::get_info());
  EXPECT_EQ(own->kind, krel::internal::tls::thread_kind::runtime);
  pool.stop_threads(0);
}

TEST(ThreadPool, StoppingWaitsForARunningJob) {
  function_pool pool;
  gate may_end;
  std::atomic<bool> ended{false};
  pool.schedule([&] {
    may_end.pass();
    ended = true;
  });
  std::future<bool> stopped = std::async(std::launch::async, [&] { return pool.stop_threads(0); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  may_end.open();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(ThreadPool, StoppingWithPatienceGivesUpOnAThreadThatStaysBusy) {
  function_pool pool;
  // Two threads: the first job is held until the second has started on a thread of its own.
  gate first_may_end, may_end;
  std::atomic<bool> second_started{false};
  pool.schedule([&] { first_may_end.pass(); });
  pool.schedule([&] {
    second_started = true;
    may_end.pass();
  });
  ASSERT_TRUE(krel_test::eventually([&] { return second_started.load(); }));
  first_may_end.open();
  ASSERT_TRUE(krel_test::eventually([&] { return pool.idle_count() == 1; }));
  EXPECT_FALSE(pool.stop_threads(0, std::chrono::milliseconds(20)));
  // The idle thread was ended meanwhile; the busy one is left running.
  EXPECT_EQ(pool.thread_count(), 1u);
  may_end.open();
  EXPECT_TRUE(pool.stop_threads(0));
}

TEST(ThreadPool, ThreadsGoingIdleEndTheIdleThreadsBeyondTheLimit) {
  function_pool pool;
  // Three jobs held busy together, so that the pool has three threads rather than reusing one.
  gate first_may_end, last_may_end;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    pool.schedule([&] {
      started.fetch_add(1);
      first_may_end.pass();
    });
  }
  ASSERT_TRUE(krel_test::eventually([&] { return started.load() == 3; }));
  first_may_end.open();
  ASSERT_TRUE(krel_test::eventually([&] { return pool.idle_count() == 3; }));
  ASSERT_EQ(pool.thread_count(), 3u);
  pool.schedule([&] { last_may_end.pass(); });
  pool.set_thread_limit(0);
  last_may_end.open();
  // The last thread to go idle ends the two idle ones before it joins the idle stack.
  ASSERT_TRUE(krel_test::eventually([&] { return pool.thread_count() == 1; }));
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST(BlockingThreadAdaptor, MoveAssignmentRefsTheNewTaskThenUnrefsTheSource) {
  krel_test::event_log log;
  krel::internal::task* t = krel::internal::make_cputask(task_attr::cpu_default | task_attr::blocking, [] {});
  blocking_thread_adaptor job(t);
  blocking_thread_adaptor moved(std::move(job));
  EXPECT_EQ(job.held_task(), nullptr);
  blocking_thread_adaptor into;
  into = std::move(moved);
  EXPECT_EQ(moved.held_task(), nullptr);
  EXPECT_EQ(into.held_task(), t);
  // Made with one reference, +1 by the job, +1 and -1 by the move assignment.
  EXPECT_EQ(log.counts(event_id::task_reffed, t), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(log.counts(event_id::task_unreffed, t), (std::vector<std::uint32_t>{2}));
  into = blocking_thread_adaptor();
  EXPECT_EQ(log.counts(event_id::task_unreffed, t), (std::vector<std::uint32_t>{2, 1}));
  t->unref();
}

TEST(BlockingThreadAdaptor, AnIdleThreadKeepsItsLastTaskUntilThePoolStops) {
  krel_test::event_log log;
  std::atomic<bool> ran{false};
  krel::internal::task* t =
      krel::internal::make_cputask(task_attr::cpu_default | task_attr::blocking, [&ran] { ran = true; });
  ASSERT_TRUE(t->set_launched(true));
  locked_threadpool<blocking_thread_adaptor> pool;
  pool.schedule(blocking_thread_adaptor(t));
  krel_test::wait_until([&] { return pool.idle_count() == 1; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(krel::internal::task_state::is_finished(t->state().load()));
  t->unref();
  EXPECT_EQ(log.count(event_id::task_destroyed, t), 0);
  pool.stop_threads(0);
  EXPECT_EQ(log.count(event_id::task_destroyed, t), 1);
}

}  // namespace

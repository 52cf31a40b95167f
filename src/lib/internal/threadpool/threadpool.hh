#pragma once

// Thread pools: every thread the runtime makes belongs to one. A pool hands a job to its most
// recently idle thread, or starts a new thread when none is idle, and ends its threads when it is
// stopped. A job is a movable object with a call operator that a thread runs once; it stays in the
// thread after it has run, until the next hand-over replaces it or the thread ends.
//
//   locked_threadpool<std::function<void()>> pool;
//   pool.schedule([] { work(); });        // runs on a pool thread
//   pool.stop_threads(0);                  // waits until every thread is idle, then ends them all
//   pool.stop_threads(0, pool_detail::shutdown_patience);   // at exit: gives up on threads that
//                                                           // wait for what no longer runs
//
// Two kinds of instances exist: the device pools (jobs that run one worker each) and the blocking
// pool (jobs that run one blocking task each). Waiters need no thread: they park on their worker's
// own thread (exectx.hh).
//
// Locks: the pool mutex, then the idle mutex; the pool mutex, then a thread's own mutex. A
// hand-over takes the idle mutex alone and releases it before it takes the pool mutex or the
// chosen thread's mutex. A thread that is being ended takes no pool lock once it has been woken,
// so ending (joining) it under the pool mutex cannot deadlock.

#include "lib/internal/threadpool/own_stack_thread.hh"
#include "lib/internal/threadpool/runtime_wait.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/util/tls.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace krel::internal {

namespace pool_detail {

// A limit at this value switches off the ending of surplus idle threads.
constexpr std::size_t max_thread_limit = 2147483647;

// How long stopping waits for threads that do not go idle, counted only while no thread of any
// pool runs its job outside a runtime wait (runtime_wait.hh). At exit the scheduler loops have
// stopped: a thread blocked in a wait for a task that no loop will run never goes idle, and exit
// must not hang on it, while a thread that runs user code (a long task, blocking code) may still
// finish, and end waits of others, so it is waited for as long as it takes.
struct exit_patience {
  std::chrono::steady_clock::duration length;
};
constexpr exit_patience shutdown_patience{std::chrono::seconds(3)};

// How often a pool stopping at exit looks again whether threads of other pools still run their
// jobs.
constexpr std::chrono::milliseconds stop_poll_interval{10};

// A thread limit beyond max_thread_limit - 1 stands for the number of cores.
inline std::size_t effective_limit(std::size_t limit) { return limit > max_thread_limit - 1 ? g_num_cores : limit; }

// Writes "1\n" to the calling thread's sched_wake_up_idle file, so that the kernel wakes the thread
// on an idle core; the file exists only on some Android kernels, and any failure is ignored.
void ask_for_wake_up_on_idle_core(std::uint32_t kernel_thread_id);
// Whether the kernel has those files; the first call looks, on the calling thread.
bool wake_up_idle_files_exist();

std::uint32_t kernel_thread_id();

}  // namespace pool_detail

template <typename Pool>
class locked_pool_thread {
 public:
  using job_type = typename Pool::job_type;

  explicit locked_pool_thread(Pool* pool) : m_pool(pool), m_record(tls::lend_record()) {}
  locked_pool_thread(const locked_pool_thread&) = delete;
  locked_pool_thread& operator=(const locked_pool_thread&) = delete;

  // Ends the thread, which must be idle (popped off the idle stack by the caller), and joins it.
  // The caller holds the pool mutex and removes the record from the pool's thread set.
  ~locked_pool_thread() {
    ask_to_end();
    if (m_thread) m_thread->join();
  }

  // Walkers hold the pool mutex; before they touch the job they hold mutex() too.
  bool assigned() const { return m_assigned.load(std::memory_order_acquire); }
  std::uint32_t kernel_id() const { return m_kernel_id.load(std::memory_order_acquire); }
  std::mutex& mutex() { return m_mutex; }
  job_type& job() { return m_job; }

 private:
  friend Pool;
  template <typename>
  friend class locked_scheduler;

  // Wakes the idle thread to end, without waiting for it: the destruction joins it. Ending a set
  // of threads asks each first, so that they exit together.
  void ask_to_end() {
    m_alive.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_signalled = true;
    m_condition.notify_one();
  }

  // Hands the job to this idle thread and wakes it.
  void give(job_type&& job) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_job = std::move(job);
    m_assigned.store(true, std::memory_order_release);
    m_signalled = true;
    m_condition.notify_one();
  }

  // The thread's whole life: its first job, then idle periods and further jobs until it is ended.
  void run() {
    const std::uint32_t id = pool_detail::kernel_thread_id();
    m_kernel_id.store(id, std::memory_order_release);
    tls::adopt_record(m_record)->set_krel_thread();
    pool_detail::ask_for_wake_up_on_idle_core(id);
    for (;;) {
      if (!m_alive.load(std::memory_order_relaxed)) break;
      pool_detail::begin_job();
      m_job();
      pool_detail::end_job();
      m_pool->go_idle(this);
      {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_condition.wait(hold, [this] { return m_signalled; });
        m_signalled = false;
      }
    }
  }

  Pool* const m_pool;
  // Replaced under m_mutex by a hand-over while the thread is idle; run by the thread itself.
  job_type m_job{};
  // Set under m_mutex by a hand-over, cleared under the pool mutex when the thread goes idle; read
  // by walkers under the pool mutex.
  std::atomic<bool> m_assigned{false};
  // Cleared by the ending party before it wakes the thread; read by the thread after it woke.
  std::atomic<bool> m_alive{false};
  bool m_signalled = false;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_condition;
  // The thread's record, lent to it as it starts; freed after the thread has been joined.
  const tls::record_key::loan m_record;
  std::unique_ptr<own_stack_thread> m_thread;  // set under the pool mutex before anyone may end the thread
  // Written by the thread when it starts, read by walkers (0 until then).
  std::atomic<std::uint32_t> m_kernel_id{0};
};

// The idle threads: a stack, the most recently idle thread on top.
template <typename Thread>
class locked_lifo {
 public:
  // Pops the most recently idle thread, or null when none is idle.
  Thread* pop() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_stack.empty()) return nullptr;
    Thread* top = m_stack.back();
    m_stack.pop_back();
    return top;
  }
  void reserve(std::size_t count) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stack.reserve(count);
  }
  void push(Thread* idle) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stack.push_back(idle);
  }
  std::size_t size() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_stack.size();
  }

 private:
  std::vector<Thread*> m_stack;  // guarded by m_mutex
  std::mutex m_mutex;
};

// Hands a job to the most recently idle thread, or starts a new thread when none is idle: the
// number of threads has no upper bound.
template <typename Pool>
class locked_scheduler {
 public:
  using thread_type = typename Pool::thread_type;

  explicit locked_scheduler(Pool* pool) : m_pool(pool) {}

  void schedule(typename Pool::job_type&& job) {
    if (thread_type* idle = m_idle.pop()) {
      idle->give(std::move(job));
      return;
    }
    m_pool->start_thread(std::move(job));
  }

  locked_lifo<thread_type>& idle_threads() { return m_idle; }

 private:
  locked_lifo<thread_type> m_idle;
  Pool* const m_pool;
};

template <typename Job>
class locked_threadpool {
 public:
  using job_type = Job;
  using thread_type = locked_pool_thread<locked_threadpool>;

  locked_threadpool() = default;
  locked_threadpool(const locked_threadpool&) = delete;
  locked_threadpool& operator=(const locked_threadpool&) = delete;
  virtual ~locked_threadpool() { stop_threads(0); }

  // Runs the job once on a pool thread.
  void schedule(Job&& job) { m_scheduler.schedule(std::move(job)); }

  // A count beyond max_thread_limit - 1 stands for the number of cores.
  void set_thread_limit(std::size_t count) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_limit = pool_detail::effective_limit(count);
  }

  // Lowers the thread limit to the target and ends the threads beyond it, each as soon as it is
  // idle (a worker is idle once its scheduler loop has ended, a blocking thread once its task has
  // returned). With a patience, gives up once no thread has gone idle for that long and returns
  // false, leaving the busy threads running; otherwise waits as long as it takes and returns true.
  bool stop_threads(std::size_t target,
                    std::chrono::steady_clock::duration patience = std::chrono::steady_clock::duration::max()) {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_limit = std::min(pool_detail::effective_limit(m_limit), target);
    while (m_threads.size() > m_limit) {
      if (end_idle_threads(m_threads.size() - m_limit)) continue;
      if (patience == std::chrono::steady_clock::duration::max()) {
        m_condition.wait(hold);
      } else if (m_condition.wait_for(hold, patience) == std::cv_status::timeout) {
        return false;
      }
    }
    return true;
  }

  // The same at exit: waits until every thread is idle, then ends the threads beyond the target
  // together. Until then the limit stays, so that no thread going idle ends others: a thread that
  // is still busy may use what an idle one would leave behind (a worker leaving the pause hold of
  // another worker's device thread). The patience runs only while no pool thread of the process
  // runs its job outside a runtime wait and no thread of this pool goes idle; when it runs out,
  // nothing is ended and the result is false.
  bool stop_threads(std::size_t target, pool_detail::exit_patience patience) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> hold(m_mutex);
    clock::time_point quiet_since = clock::now();
    std::size_t idle = m_scheduler.idle_threads().size();
    while (idle < m_threads.size()) {
      m_condition.wait_for(hold, pool_detail::stop_poll_interval);
      const clock::time_point now = clock::now();
      const std::size_t idle_now = m_scheduler.idle_threads().size();
      if (idle_now != idle || pool_detail::threads_running_jobs() != 0) {
        quiet_since = now;
      } else if (now - quiet_since >= patience.length) {
        return false;
      }
      idle = idle_now;
    }
    m_limit = std::min(pool_detail::effective_limit(m_limit), target);
    if (m_threads.size() > m_limit) end_idle_threads(m_threads.size() - m_limit);
    return true;
  }

  // Walkers lock this mutex while they visit threads().
  std::mutex& mutex() { return m_mutex; }
  const std::set<thread_type*>& threads() const { return m_threads; }
  std::size_t thread_count() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_threads.size();
  }
  std::size_t idle_count() { return m_scheduler.idle_threads().size(); }

 private:
  friend thread_type;
  friend class locked_scheduler<locked_threadpool>;

  // What a new thread needs before its job runs, and the room for it on the idle stack, is made
  // here, on the starting thread: a thread's first allocation gives it a memory arena of its own,
  // system calls that take the process's address-space lock, in which the threads of start-up
  // queued behind each other. A thread that runs no job that allocates never makes one.
  void start_thread(Job&& job) {
    std::lock_guard<std::mutex> hold(m_mutex);
    static_cast<void>(pool_detail::wake_up_idle_files_exist());
    m_scheduler.idle_threads().reserve(m_threads.size() + 1);
    auto fresh = std::make_unique<thread_type>(this);
    fresh->m_job = std::move(job);
    fresh->m_assigned.store(true, std::memory_order_relaxed);
    fresh->m_alive.store(true, std::memory_order_relaxed);
    thread_type* record = fresh.get();
    m_threads.insert(record);
    try {
      record->m_thread =
          std::make_unique<own_stack_thread>([](void* self) { static_cast<thread_type*>(self)->run(); }, record);
    } catch (...) {
      m_threads.erase(record);
      throw;
    }
    fresh.release();
  }

  // The idle path of a thread whose job has returned.
  void go_idle(thread_type* idle) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_limit < pool_detail::max_thread_limit) {
      const std::size_t idle_now = m_scheduler.idle_threads().size();
      for (std::size_t surplus = idle_now > m_limit ? idle_now - m_limit : 0; surplus > 0; --surplus) {
        thread_type* extra = m_scheduler.idle_threads().pop();
        if (extra == nullptr) break;
        end_thread(extra);
      }
    }
    idle->m_assigned.store(false, std::memory_order_release);
    m_scheduler.idle_threads().push(idle);
    m_condition.notify_all();
  }

  // The caller holds the pool mutex and has popped the thread off the idle stack.
  void end_thread(thread_type* idle) {
    m_threads.erase(idle);
    delete idle;
  }

  // Ends up to `count` idle threads: wakes them all, then joins them, so that they exit together,
  // and only then frees their records and stacks: unmapping a stack while other threads of the
  // process still run interrupts every core they run on. False when none was idle. The caller
  // holds the pool mutex.
  bool end_idle_threads(std::size_t count) {
    std::vector<thread_type*> ending;
    while (ending.size() < count) {
      thread_type* idle = m_scheduler.idle_threads().pop();
      if (idle == nullptr) break;
      idle->ask_to_end();
      ending.push_back(idle);
    }
    for (thread_type* idle : ending) idle->m_thread->join();
    for (thread_type* idle : ending) end_thread(idle);
    return !ending.empty();
  }

  locked_scheduler<locked_threadpool> m_scheduler{this};
  // Guarded by m_mutex, like the limit.
  std::set<thread_type*> m_threads;
  std::size_t m_limit = pool_detail::max_thread_limit;
  std::mutex m_mutex;
  // Notified each time a thread goes idle.
  std::condition_variable m_condition;
};

}  // namespace krel::internal

// Device threads: a worker's life, stopping, and pausing with a pause task.

#include "lib/internal/scheduler/scheduler.hh"

#include "lib/internal/scheduler/stealing.hh"
#include "lib/internal/synchronization/simplebarrier.hh"

#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/util/random.hh>
#include <krel/internal/util/tls.hh>
#include <krel/runtime.hh>

krel::internal::device_pool* task_threadpool = nullptr;
krel::internal::device_pool* task_big_threadpool = nullptr;

namespace krel::internal {

namespace {
// Start-up makes the device threads one after another; the counter starts at 0.
std::atomic<std::uint16_t> g_next_device_thread_id{0};

// The device thread whose life the calling OS thread runs, or null.
thread_local device_thread* t_own_device_thread = nullptr;
}  // namespace

device_thread::device_thread(task_queue* queue, std::shared_ptr<simple_barrier> barrier, task_domain domain)
    : m_barrier(std::move(barrier)),
      m_id(g_next_device_thread_id.fetch_add(1, std::memory_order_relaxed)),
      m_queue(queue),
      m_domain(domain) {
  // Made here, on the thread that makes the device thread, rather than by the new worker: see
  // locked_threadpool::start_thread. Its loop starts in execute().
  new scheduler(*this, nullptr);
}

device_thread::~device_thread() {
  delete m_scheduler.load(std::memory_order_acquire);
  delete m_queue;
  m_pause_task.reset();
  storage_map::destroy_storage(m_thread_storage);
}

void device_thread::execute() {
  void (*const created)() = runtime::thread_created_callback();
  tls::info* self = tls::get_info();
  self->domain = static_cast<std::uint32_t>(m_domain);
  self->set_krel_thread();
  if (created != nullptr) created();

  // The first scheduler, which the constructor made: nothing replaces it before its loop runs.
  scheduler* const first = get_thread_scheduler();
  // Passed once: a device thread's life runs once. The reference goes with the device thread, on
  // the thread that ends it, so that the worker frees nothing here (the last reference frees the
  // barrier; see locked_threadpool::start_thread).
  if (m_barrier) m_barrier->wait();
  // Returns when a scheduler of this device thread ends with no other context to resume, normally
  // at shut-down; until then every loop and every waiter of the device thread runs on this thread,
  // on pooled stacks.
  t_own_device_thread = this;
  first->execute(m_thread_context);
  t_own_device_thread = nullptr;
  if (void (*const destroyed)() = runtime::thread_destroyed_callback()) destroyed();
}

void device_thread::stop() {
  m_stop_requested.store(true, std::memory_order_release);
  // Under the mutex: a worker in the sleep step either sees the flag or is already waiting.
  std::lock_guard<std::mutex> hold(m_queue->list->mutex);
  m_queue->list->condition.notify_all();
}

// The current scheduler is not read: a resumed waiter may be replacing and freeing it right now.
void device_thread::join() {
  if (krel_stopped.load(std::memory_order_acquire)) stop();
}

void device_thread::post_resume(scheduler* waiting, bool yielded) {
  m_inbox.post(waiting, yielded);
  // Posted on the device thread's own OS thread, by the waiter before it parks or by a loop that
  // serves the device thread: a loop looks at the inbox before it sleeps, so nobody needs a wake.
  if (t_own_device_thread != this) wake_for_resume();
}

// The one place where a device thread is woken for a resume: only its own worker can take the post.
void device_thread::wake_for_resume() { m_queue->list->wake_worker(m_queue->queue_number()); }

void device_thread::set_thread_scheduler(scheduler* s) {
  m_scheduler.store(s, std::memory_order_release);
  s->m_device_thread.store(this, std::memory_order_release);
}

void device_thread::pause() {
  std::lock_guard<std::mutex> hold(m_pause_mutex);
  const legacy::task_attrs attributes =
      (m_domain == task_domain::little_cores ? task_attr::little : task_attr::big) | task_attr::cpu_default;
  device_thread* const self = this;
  task* const pausing =
      make_cputask_with_state(task_state::initial_unlaunched, attributes, [self] { self->hold_while_paused(); });
  m_pause_task = krel_shared_ptr<task>::adopt(pausing);
  pausing->launch_legacy(nullptr, nullptr, true);
}

void device_thread::hold_while_paused() {
  std::unique_lock<std::mutex> hold(m_pause_mutex);
  task* const self = current_task();
  if (self == nullptr) {
    throw api_exception("Error: you must call abort_on_cancel from within a task.", "include/krel/task", 269,
                        "abort_on_cancel");
  }
  if (!self->has_attribute(task_attr::anonymous) && self->is_cancel_required(true))
    throw abort_task_exception("aborted task");
  m_paused.store(true, std::memory_order_relaxed);
  // Also released when a later pause task has replaced this one: a resume() and a pause() in quick
  // succession must not leave this worker waiting for a resume() meant for the other.
  m_pause_condition.wait(hold, [this, self] {
    return !m_paused.load(std::memory_order_relaxed) || m_pause_task.get() != self;
  });
}

void device_thread::resume() {
  std::lock_guard<std::mutex> hold(m_pause_mutex);
  if (!m_paused.load(std::memory_order_relaxed) && m_pause_task) {
    const std::lock_guard<task_state> holding_task(m_pause_task->state());
    m_pause_task->cancel_unlocked();
  } else {
    m_paused.store(false, std::memory_order_relaxed);
    m_pause_condition.notify_all();
  }
  m_pause_task.reset();
}

device_thread_adaptor::device_thread_adaptor(std::shared_ptr<simple_barrier>& barrier, task_domain domain)
    : device_thread_adaptor(*get_task_queue_list(), barrier, domain) {}

device_thread_adaptor::device_thread_adaptor(task_queue_list& queues, std::shared_ptr<simple_barrier> barrier,
                                             task_domain domain) {
  task_queue* queue = make_task_queue(queues, random_seed::get());
  try {
    m_device_thread = new device_thread(queue, std::move(barrier), domain);
  } catch (...) {
    delete queue;
    throw;
  }
}

device_thread_adaptor& device_thread_adaptor::operator=(device_thread_adaptor&& other) noexcept {
  if (this != &other) {
    delete m_device_thread;
    m_device_thread = std::exchange(other.m_device_thread, nullptr);
  }
  return *this;
}

}  // namespace krel::internal

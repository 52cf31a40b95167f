#include "lib/internal/exectx/exectx.hh"

#include "lib/internal/threadpool/runtime_wait.hh"
#include "lib/internal/threadpool/threadpool.hh"

#include <krel/exception.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/tls.hh>

#include <exception>
#include <functional>

namespace krel::internal {

namespace {

using exectx_pool = locked_threadpool<std::function<void()>>;

// Stored by start-up, taken by shut-down; read by every hand-over in between.
std::atomic<exectx_pool*> g_exectx_pool{nullptr};

// A scheduler loop ends with shift_exception; anything else that leaves it would silently lose a
// worker (and every waiter it was to resume), so it stops the process instead.
void run_body(exectx::body_function body, long arg) {
  try {
    body(arg);
  } catch (const shift_exception&) {
  } catch (const std::exception& escaped) {
    KREL_FATAL("An exception left a scheduler loop: %s", escaped.what());
  } catch (...) {
    KREL_FATAL("An exception of unknown type left a scheduler loop");
  }
}

}  // namespace

exectx::~exectx() { wait_until_finished(); }

void exectx::wait_until_finished() {
  if (std::shared_ptr<semaphore> finished = std::move(m_finished)) finished->wait();
}

void exectx::execute(long arg, bool here) {
  auto finished = std::make_shared<semaphore>();
  m_finished = finished;
  const body_function body = m_body;
  // The finished semaphore is held by value: once it is signaled the context may be destroyed.
  auto run = [body, arg, finished] {
    tls::get_info()->set_krel_thread();
    run_body(body, arg);
    finished->signal();
  };
  if (here) {
    run();
    return;
  }
  try {
    g_exectx_pool.load(std::memory_order_acquire)->schedule(std::function<void()>(std::move(run)));
  } catch (...) {
    m_finished.reset();
    throw;
  }
}

void exectx::switch_to(exectx& to, long arg) {
  to.execute(arg, m_own_thread);
  const runtime_wait blocked;
  std::unique_lock<std::mutex> hold(m_mutex);
  m_condition.wait(hold, [this] { return m_resumed; });
  m_resumed = false;
}

void exectx::resume(bool stopped) {
  {
    // Notified under the lock: the waiter cannot return and destroy the context before the
    // notification has been made.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_resumed = true;
    m_condition.notify_one();
  }
  if (!stopped) throw shift_exception(false);
}

void init_exectx_locked_threadpool() { g_exectx_pool.store(new exectx_pool(), std::memory_order_release); }

bool exectx::global_shutdown() {
  exectx_pool* pool = g_exectx_pool.exchange(nullptr, std::memory_order_acq_rel);
  if (pool == nullptr) return true;
  if (!pool->stop_threads(0, pool_detail::shutdown_patience)) return false;
  delete pool;
  return true;
}

}  // namespace krel::internal

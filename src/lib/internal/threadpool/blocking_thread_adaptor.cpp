/*
 * Keeps the reference count of a pool thread's task right while the job is made, moved and
 * destroyed, and runs that task; an empty job is fine everywhere but in the call, which needs a
 * task.
 */
#include "lib/internal/threadpool/blocking_thread_adaptor.hh"

#include <krel/internal/task/task.hh>
#include <krel/internal/util/tls.hh>

namespace krel::internal {

std::atomic<blocking_pool*> g_blocking_pool{nullptr};

blocking_thread_adaptor::blocking_thread_adaptor(task* t) : m_task(t) {
  if (m_task != nullptr) m_task->ref_noexcept();
}

blocking_thread_adaptor& blocking_thread_adaptor::operator=(blocking_thread_adaptor&& other) {
  // Without this check a self-move would drop the job's own reference below and leave it empty.
  if (this == &other) return *this;
  if (m_task != other.m_task) {
    if (m_task != nullptr) m_task->unref_noexcept();
    m_task = other.m_task;
    // Taken before the other's reference is dropped, so a count of 1 goes to 2 and back, never
    // through zero.
    if (m_task != nullptr) m_task->ref_noexcept();
  }
  if (task* given = other.m_task) {
    other.m_task = nullptr;
    given->unref_noexcept();
  }
  return *this;
}

blocking_thread_adaptor::~blocking_thread_adaptor() {
  if (m_task != nullptr) m_task->unref_noexcept();
}

void blocking_thread_adaptor::operator()() {
  tls::get_info()->set_krel_thread();
  // Pairs with the release of the hand-over: the task's fields as the placing thread left them.
  std::atomic_thread_fence(std::memory_order_acquire);
  m_task->execute(nullptr, 0);
}

}  // namespace krel::internal

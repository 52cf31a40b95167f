#include "lib/internal/threadpool/threadpool.hh"

#include "lib/internal/system/platform.hh"
#include "lib/internal/threadpool/runtime_wait.hh"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace krel::internal {

namespace {

// Written by the pool threads as their jobs and waits begin and end; read by shut-down. A count
// that only tells when to start counting the patience: it orders no other data, and a thread
// that is being woken from a wait, and not counted yet, is covered by the patience itself.
std::atomic<std::size_t> g_threads_running_jobs{0};

// Whether the calling thread runs a pool job; its own thread only.
thread_local bool t_runs_pool_job = false;

}  // namespace

runtime_wait::runtime_wait() : m_counted(t_runs_pool_job) {
  if (m_counted) g_threads_running_jobs.fetch_sub(1, std::memory_order_relaxed);
}

runtime_wait::~runtime_wait() {
  if (m_counted) g_threads_running_jobs.fetch_add(1, std::memory_order_relaxed);
}

namespace pool_detail {

std::size_t threads_running_jobs() { return g_threads_running_jobs.load(std::memory_order_relaxed); }

void begin_job() {
  t_runs_pool_job = true;
  g_threads_running_jobs.fetch_add(1, std::memory_order_relaxed);
}

void end_job() {
  g_threads_running_jobs.fetch_sub(1, std::memory_order_relaxed);
  t_runs_pool_job = false;
}

std::uint32_t kernel_thread_id() { return static_cast<std::uint32_t>(gettid()); }

// Looked up for the calling thread's own file: the file is a feature of the kernel, there for every
// thread or for none.
bool wake_up_idle_files_exist() {
  static const bool exist = [] {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/sched_wake_up_idle", kernel_thread_id());
    return access(platform::path(path).c_str(), F_OK) == 0;
  }();
  return exist;
}

void ask_for_wake_up_on_idle_core(std::uint32_t kernel_thread_id) {
  if (!wake_up_idle_files_exist()) return;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/sched_wake_up_idle", kernel_thread_id);
  const int file = open(platform::path(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (file < 0) return;
  static_cast<void>(write(file, "1\n", 2));
  close(file);
}

}  // namespace pool_detail
}  // namespace krel::internal

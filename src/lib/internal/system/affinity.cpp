#include "lib/internal/system/affinity.hh"

#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/system/board.hh"

#include <krel/exception.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/scheduler/task_domain.hh>
#include <krel/internal/task/task.hh>
#include <krel/internal/util/throw.hh>
#include <krel/internal/util/tls.hh>

#include <algorithm>
#include <atomic>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace krel::internal::affinity {

namespace {

constexpr const char* site_file = "src/lib/internal/system/affinity";
constexpr std::size_t mask_bits = 64;

// The masks and the settings holder, made by init() and freed by terminate().
struct affinity_state {
  core_mask all_cores_mask = ~core_mask{0};
  core_mask big_mask = 0;
  core_mask little_mask = 0;
  std::vector<core_mask> per_core;
  std::vector<core_mask> big_per_core;
  std::vector<core_mask> little_per_core;
  std::vector<core_mask> all_cores_list;
  std::int32_t main_thread_id = 0;
  std::unique_ptr<actions> instance;  // made on first use
};

// Written by init() and terminate(), read by every entry point; all of them under the settings
// mutex.
affinity_state* g_state = nullptr;

// The task domain in the low half, the mode in the high half, in one word so that placement never
// reads half of an old pair. Written under the actions mutex; read without a lock.
std::atomic<std::uint64_t> g_current_task_type{0};

affinity_state& state() { return *g_state; }

bool is_reset_state(const settings& s) {
  return s == krel::affinity::all_cores || s == krel::affinity::all_cores_exclusive;
}

// Placement reads the published cores as a task domain.
static_assert(static_cast<std::uint32_t>(core_set::all) == static_cast<std::uint32_t>(task_domain::any_core) &&
                  static_cast<std::uint32_t>(core_set::big) == static_cast<std::uint32_t>(task_domain::big_cores) &&
                  static_cast<std::uint32_t>(core_set::little) == static_cast<std::uint32_t>(task_domain::little_cores),
              "the core sets and the task domains of the clusters share their numbers");

void publish_task_type(std::uint32_t domain, std::uint32_t mode) {
  g_current_task_type.store(std::uint64_t{domain} | (std::uint64_t{mode} << 32), std::memory_order_relaxed);
}

// A pool thread writes its kernel id first thing, without a lock, so a walker that holds the pool
// mutex can wait for a thread that has been started but not yet run.
std::uint32_t wait_for_kernel_id(const device_pool::thread_type& thread) {
  std::uint32_t id;
  while ((id = thread.kernel_id()) == 0) std::this_thread::yield();
  return id;
}

// Gives the k-th worker of the pool mask_of(k).
template <typename Pool, typename MaskOf>
void bind_pool(Pool* pool, MaskOf mask_of) {
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> hold(pool->mutex());
  std::size_t k = 0;
  for (auto* thread : pool->threads()) {
    set_thread_affinity(mask_of(k++), static_cast<int>(wait_for_kernel_id(*thread)));
  }
}

template <typename Pool>
void bind_pool_to_mask(Pool* pool, core_mask mask) {
  bind_pool(pool, [mask](std::size_t) { return mask; });
}

// Calls pause() or resume() on every worker of the pool.
template <typename Pool, typename Action>
void for_each_device_thread(Pool* pool, Action action) {
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> hold(pool->mutex());
  for (auto* thread : pool->threads()) {
    if (!thread->assigned()) continue;
    std::lock_guard<std::mutex> hold_thread(thread->mutex());
    if (thread->job().get() != nullptr) action(thread->job());
  }
}

bool has_workers(device_pool* pool) { return pool != nullptr && pool->thread_count() != 0; }

void pause_pool(device_pool* pool) {
  for_each_device_thread(pool, [](device_thread_adaptor& worker) { worker.pause(); });
}

void resume_pool(device_pool* pool) {
  for_each_device_thread(pool, [](device_thread_adaptor& worker) { worker.resume(); });
}

// The first single-core mask of the cluster, or where the cluster has none its mask (all cores when
// that is empty too).
core_mask first_pinned_mask(core_set cores) {
  const std::vector<core_mask> pinned = get_affinity_masks_pinned(cores);
  if (!pinned.empty()) return pinned.front();
  const core_mask cluster = get_cluster_mask(cores);
  return cluster != 0 ? cluster : state().all_cores_mask;
}

}  // namespace

// Binds each worker of the pool to one core of the cluster, taking the cluster's cores in turn.
template <typename Pool>
void set_core_threadpool_affinity(Pool* pool, core_set cores) {
  const std::vector<core_mask> pinned = get_affinity_masks_pinned(cores);
  // A cluster without cores of its own (the big cluster spans them all) leaves its workers alone.
  if (pinned.empty()) return;
  bind_pool(pool, [&pinned](std::size_t k) { return pinned[k % pinned.size()]; });
}

actions::~actions() = default;

void actions_homogeneous::set(const settings& chosen) {
  if (chosen == m_settings) return;
  settings normalised = chosen;
  if (chosen.cores == core_set::big || chosen.cores == core_set::little) {
    normalised.cores = core_set::all;
    normalised.mode = 0;
  }
  if (normalised.pin) {
    set_core_threadpool_affinity(task_threadpool, core_set::all);
    if (!state().per_core.empty()) set_thread_affinity(state().per_core.front(), m_main_thread_id);
  } else if (m_settings.pin) {
    // Unpinned settings undo a pinning, as reset() does, so that get() tells what holds.
    unpin();
  }
  m_settings = normalised;
}

void actions_homogeneous::unpin() {
  bind_pool_to_mask(task_threadpool, state().all_cores_mask);
  set_thread_affinity(get_all_cpu_affinity_mask(), m_main_thread_id);
}

void actions_homogeneous::reset() {
  if (is_reset_state(m_settings)) return;
  unpin();
  m_settings = krel::affinity::all_cores;
}

void actions_heterogeneous::set(const settings& chosen) {
  if (chosen == m_settings) return;
  if (!is_reset_state(m_settings)) reset();
  // A cluster without workers of its own (one worker in all) leaves its work to the other
  // cluster's workers, which therefore keep running.
  if (chosen.mode == 1) {
    if (chosen.cores == core_set::little && has_workers(task_threadpool)) pause_pool(task_big_threadpool);
    if (chosen.cores == core_set::big && has_workers(task_big_threadpool)) pause_pool(task_threadpool);
  }
  if (chosen.pin) {
    set_core_threadpool_affinity(task_threadpool, core_set::little);
    set_core_threadpool_affinity(task_big_threadpool, core_set::big);
    set_thread_affinity(first_pinned_mask(chosen.cores), m_main_thread_id);
  } else {
    set_thread_affinity(get_cluster_mask(chosen.cores), m_main_thread_id);
  }
  m_settings = chosen;
  publish_task_type(static_cast<std::uint32_t>(chosen.cores), chosen.mode);
}

void actions_heterogeneous::reset() {
  if (is_reset_state(m_settings)) return;
  // Whatever mask set() gave the main thread, it gets all cores back.
  set_thread_affinity(get_all_cpu_affinity_mask(), m_main_thread_id);
  if (m_settings.mode == 1 && m_settings.cores != core_set::all) {
    resume_pool(m_settings.cores == core_set::little ? task_big_threadpool : task_threadpool);
  }
  if (m_settings.pin) {
    bind_pool_to_mask(task_threadpool, state().little_mask);
    bind_pool_to_mask(task_big_threadpool, state().big_mask);
  }
  m_settings = krel::affinity::all_cores;
  publish_task_type(0, 0);
}

std::recursive_mutex& settings_mutex() {
  // Made by start-up at the latest, so destroyed at exit or unload only after shut-down, which
  // itself runs as an exit-time destructor.
  static std::recursive_mutex mutex;
  return mutex;
}

void init() {
  auto* made = new affinity_state();
  const std::size_t cores = g_num_cores;
  for (std::size_t core = 0; core < cores; ++core) {
    // A core beyond the mask's 64 bits cannot be named in it.
    if (core < mask_bits) made->per_core.push_back(core_mask{1} << core);
    made->all_cores_list.push_back(~core_mask{0});
  }
  const bool big_little = power::is_big_little_cpu_config();
  if (big_little) {
    const auto [first, last] = power::get_big_cores_indexes();
    constexpr std::uint64_t unknown = ~std::uint64_t{0};
    for (std::size_t core = 0; core < cores; ++core) {
      if (first == unknown || last == unknown) {
        cpu_set_all(made->big_mask);
        cpu_set_all(made->little_mask);
        made->big_per_core.push_back(~core_mask{0});
        made->little_per_core.push_back(~core_mask{0});
        continue;
      }
      if (core >= mask_bits) continue;
      const bool big = first <= core && core <= last;
      cpu_set(big ? made->big_mask : made->little_mask, static_cast<unsigned>(core));
      (big ? made->big_per_core : made->little_per_core).push_back(core_mask{1} << core);
    }
  }
  made->main_thread_id = static_cast<std::int32_t>(gettid());
  std::lock_guard<std::recursive_mutex> hold(settings_mutex());
  g_state = made;
  if (big_little) {
    bind_pool_to_mask(task_threadpool, made->little_mask);
    bind_pool_to_mask(task_big_threadpool, made->big_mask);
  }
}

void terminate() {
  std::lock_guard<std::recursive_mutex> hold(settings_mutex());
  delete std::exchange(g_state, nullptr);
  publish_task_type(0, 0);
}

void set(const settings& chosen) { krel::affinity::set(chosen); }

task_type get_current_task_type() {
  const std::uint64_t pair = g_current_task_type.load(std::memory_order_relaxed);
  return {static_cast<std::uint32_t>(pair), static_cast<std::uint32_t>(pair >> 32)};
}

actions* get_affinity_instance() {
  if (g_state == nullptr) return nullptr;
  std::unique_ptr<actions>& instance = g_state->instance;
  if (!instance) {
    const std::int32_t main_thread_id = g_state->main_thread_id;
    if (!is_affinity_supported()) {
      instance = std::make_unique<actions_unsupported>(main_thread_id);
    } else if (!g_is_big_little_soc) {
      instance = std::make_unique<actions_homogeneous>(main_thread_id);
    } else {
      instance = std::make_unique<actions_heterogeneous>(main_thread_id);
    }
  }
  return instance.get();
}

bool is_affinity_supported() { return true; }

int set_thread_affinity(core_mask mask, int tid) {
  return syscall(SYS_sched_setaffinity, tid, sizeof mask, &mask) < 0 ? -1 : 0;
}

int get_thread_affinity(core_mask* mask, int tid) {
  *mask = 0;
  return syscall(SYS_sched_getaffinity, tid, sizeof *mask, mask) < 0 ? -1 : 0;
}

core_mask get_cluster_mask(core_set cores) {
  switch (cores) {
    case core_set::all:
      return state().all_cores_mask;
    case core_set::big:
      return state().big_mask;
    case core_set::little:
      return state().little_mask;
  }
  KREL_THROW_AT(fatal_exception, site_file, 122, "get_cluster_mask", "Invalid core affinity setting");
}

std::vector<core_mask> get_affinity_masks_pinned(core_set cores) {
  switch (cores) {
    case core_set::all:
      return state().per_core;
    case core_set::big:
      return state().big_per_core;
    case core_set::little:
      return state().little_per_core;
  }
  KREL_THROW_AT(fatal_exception, site_file, 140, "get_affinity_masks_pinned", "Invalid core affinity setting");
}

core_mask get_all_cpu_affinity_mask() {
  const std::vector<core_mask>& all = state().all_cores_list;
  return all.empty() ? ~core_mask{0} : all.front();
}

int get_main_thread_pid() { return state().main_thread_id; }

settings get_non_local_affinity_settings() {
  settings chosen = krel::affinity::get();
  if (chosen.mode == 1) return chosen;
  const task* running = tls::get_info()->current_task;
  if (running == nullptr) return chosen;
  if (running->has_attribute(task_attr::big)) {
    chosen.cores = core_set::big;
  } else if (running->has_attribute(task_attr::little)) {
    chosen.cores = core_set::little;
  }
  return chosen;
}

}  // namespace krel::internal::affinity

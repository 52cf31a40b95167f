// The runtime's start-up at library load and its shut-down at exit, and the runtime queries.

#include "lib/runtime.hh"

#include "lib/internal/exectx/exectx.hh"
#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "lib/internal/scheduler/scheduler.hh"
#include "lib/internal/scheduler/task_queue_list.hh"
#include "lib/internal/synchronization/simplebarrier.hh"
#include "lib/internal/system/affinity.hh"
#include "lib/internal/system/platform.hh"
#include "lib/internal/system/power.hh"
#include "lib/internal/task/unlaunched_task_cache.hh"
#include "lib/internal/threadpool/blocking_thread_adaptor.hh"

#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/internal/log/log.hh>
#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/patterns/live_loop_tasks.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/error_text.hh>
#include <krel/internal/util/random.hh>
#include <krel/internal/util/strprintf.hh>
#include <krel/internal/util/tls.hh>
#include <krel/runtime.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace krel::internal {

std::atomic<bool> krel_started{false};
std::atomic<bool> krel_stopped{false};
std::size_t g_num_cores = 0;
std::size_t g_cpu_num_exec_ctx = 0;
std::size_t g_cpu_num_big_exec_ctx = 0;
std::size_t g_zentrix_num_exec_ctx = 0;

std::size_t find_number_of_cpu_cores() {
  return count_cores_in(platform::path("/sys/devices/system/cpu/present").c_str());
}

std::size_t count_cores_in(const char* present_path) {
  std::FILE* present = std::fopen(present_path, "re");
  if (present == nullptr) {
    const auto online = static_cast<std::int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    return static_cast<std::size_t>(static_cast<std::int64_t>(online));
  }
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, present) != nullptr;
  std::fclose(present);
  const char* hyphen = read ? std::strchr(line, '-') : nullptr;
  const char* number = hyphen != nullptr ? hyphen + 1 : line;
  return static_cast<std::size_t>(std::strtoul(number, nullptr, 10)) + 1;
}

namespace {

constexpr const char* site_file = "src/lib/runtime";

// The start-up marker. KREL_INIT_TEST = "KREL_YES" says that a copy of the runtime has started in
// the process image that set it; its companion KREL_INIT_TEST_PID names that image as
// "<process id>:<image id>", the image id being the 32 hexadecimal digits of the random bytes
// that the kernel gives every new image at exec (platform::process_image_id). Every copy of the
// library in one image sees the same image id, and so does a child made by fork without exec,
// which holds its parent's image and with it the parent's copy. The environment passes both to
// every program that the image starts, and exec keeps the process id. Start-up finds:
//   - no marker: it sets the marker and the companion;
//   - a marker other than "KREL_YES": a fatal stop (547);
//   - "KREL_YES" without a companion, or with a companion naming this image: a second copy of
//     the runtime in this image, a fatal stop (543);
//   - "KREL_YES" with a companion naming another image (a program that started this one, or the
//     image that exec replaced): the marker was inherited and is taken over, both set anew.
// A companion without an image id, or a platform that gives none, names this image when its
// process id is this process's. A completed shut-down removes both, so that the library loaded
// again into the same image, after an unload, starts afresh.
constexpr const char* marker_name = "KREL_INIT_TEST";
constexpr const char* marker_value = "KREL_YES";
constexpr const char* marker_owner_name = "KREL_INIT_TEST_PID";

// Serialises start-up and shut-down.
std::mutex g_runtime_mutex;
// The process that started the runtime: a child made by fork has none of its workers.
pid_t g_start_up_process = 0;

// The fork handler of the child: nothing the child queues could ever run, so the child forgets the
// parent's queues and blocking pool, and placement stops it with a message instead of letting a
// task wait for ever. The child has one thread while the handler runs.
void forget_the_parents_runtime() {
  g_task_queue_list.store(nullptr, std::memory_order_relaxed);
  g_blocking_pool.store(nullptr, std::memory_order_relaxed);
}

void (*g_thread_created_callback)() = nullptr;
void (*g_thread_destroyed_callback)() = nullptr;

// Device thread ids have 16 bits.
constexpr std::int64_t max_workers = 65536;

// The value of KREL_NUM_THREADS: 0 when unset or without a leading number (the core count), the
// leading base-10 number otherwise; -1 gives an all-ones count, which the start barrier refuses.
// Null for every other value that cannot be a number of workers (a number beyond 32 bits, counts
// below -1 or beyond the device thread ids): start-up refuses it rather than start another count.
std::optional<std::int64_t> requested_thread_count(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  const long long number = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || number < -1 || number > max_workers) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

[[noreturn]] void refuse_thread_count(const char* text) {
  throw fatal_exception(strprintf("Found the value [%s] in the environment variable KREL_NUM_THREADS, which is not a "
                                  "number of workers that can be started",
                                  text),
                        site_file, __LINE__, "runtime_init");
}

[[noreturn]] void refuse_marker_setting(int error) {
  throw fatal_exception(strprintf("Could not set environment variable KREL_INIT_TEST - %s", error_text(error).c_str()),
                        site_file, 552, "runtime_init");
}

std::string this_image() {
  const std::string image = platform::process_image_id();
  return std::to_string(getpid()) + (image.empty() ? "" : ":" + image);
}

bool names_this_image(const char* owner) {
  const char* colon = std::strchr(owner, ':');
  const std::string image = platform::process_image_id();
  if (colon != nullptr && !image.empty()) return image == colon + 1;
  return std::strtoll(owner, nullptr, 10) == getpid();
}

void set_marker() {
  if (setenv(marker_name, marker_value, 1) != 0) refuse_marker_setting(errno);
  if (setenv(marker_owner_name, this_image().c_str(), 1) != 0) refuse_marker_setting(errno);
}

void clear_marker() {
  unsetenv(marker_owner_name);
  unsetenv(marker_name);
}

void check_marker() {
  const char* marker = std::getenv(marker_name);
  if (marker == nullptr) {
    set_marker();
    return;
  }
  if (std::strcmp(marker, marker_value) != 0) {
    throw fatal_exception(strprintf("Found an unknown value [%s] in the environment variable KREL_INIT_TEST, which "
                                    "should not have any value except KREL_YES",
                                    marker),
                          site_file, 547, "runtime_init");
  }
  const char* owner = std::getenv(marker_owner_name);
  if (owner == nullptr || names_this_image(owner)) {
    throw fatal_exception("Detected two independent copies of KREL statically linked into separate shared libraries, "
                          "which is not allowed",
                          site_file, 543, "runtime_init");
  }
  set_marker();
}

// The number of big-core workers: on big.LITTLE half of them, or the size of the big cluster when
// it is known and there are enough workers for it. From two workers on each cluster keeps at least
// one: work placed for a cluster waits in its own queue, which only that cluster's workers take.
std::size_t count_big_workers(std::size_t workers) {
  if (!power::is_big_little_cpu_config()) return g_cpu_num_big_exec_ctx;
  g_cpu_num_big_exec_ctx = workers / 2;
  const auto [first, last] = power::get_big_cores_indexes();
  constexpr std::uint64_t unknown = ~std::uint64_t{0};
  if (first != unknown && last != unknown) {
    const std::int64_t cluster = static_cast<std::int64_t>(last - first + 1);
    if (cluster <= 0)
      throw fatal_exception("problem with big cores topology in big.LITTLE SoC", site_file, 312, "init_thread_pool");
    if (static_cast<std::size_t>(cluster) <= workers) {
      g_cpu_num_big_exec_ctx = static_cast<std::size_t>(cluster);
      if (workers >= 2) g_cpu_num_big_exec_ctx = std::min(g_cpu_num_big_exec_ctx, workers - 1);
    }
  }
  return g_cpu_num_big_exec_ctx;
}

void apply_thread_pinning() {
  const char* pinning = std::getenv("KREL_THREAD_PINNING");
  if (pinning == nullptr) return;
  if (std::strcmp(pinning, "YES") == 0) affinity::set({affinity::core_set::all, true, 1});
  if (std::strcmp(pinning, "BIG") == 0) affinity::set({affinity::core_set::big, false, 1});
  if (std::strcmp(pinning, "LITTLE") == 0) affinity::set({affinity::core_set::little, false, 1});
}

// Resumes and stops every worker of the pool; their loops end after the entry they are handling.
void stop_workers(device_pool* pool) {
  std::lock_guard<std::mutex> walking(pool->mutex());
  for (device_pool::thread_type* thread : pool->threads()) {
    if (!thread->assigned()) continue;
    std::lock_guard<std::mutex> holding_job(thread->mutex());
    thread->job().resume();
    thread->job().stop();
  }
}

// Ends the pool's threads and frees it, unless some thread stays busy: then the pool, and everything
// its threads may still touch, is left to the process's end. False in that case.
template <typename Pool>
bool end_pool(Pool*& pool) {
  if (!pool->stop_threads(0, pool_detail::shutdown_patience)) return false;
  delete pool;
  pool = nullptr;
  return true;
}

// Returns once no loop's worker task is left (live_loop_tasks.hh), or after `patience`.
void wait_for_live_loop_tasks(std::chrono::steady_clock::duration patience) {
  const std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + patience;
  while (live_loop_tasks().load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() <= give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void shut_down_locked();

// An exception ends the process through terminate, with the runtime mutex released first.
void shut_down() {
  std::unique_lock<std::mutex> hold(g_runtime_mutex);
  try {
    shut_down_locked();
  } catch (...) {
    hold.unlock();
    throw;
  }
}

// Stops the workers and ends every runtime thread, then frees the queues. False when some thread
// stays: exit() called on a runtime thread, which never goes idle, or a thread that waits for
// work that no longer runs. What the threads left may still touch is then left to the process's
// end.
bool end_runtime_threads() {
  const bool on_runtime_thread = tls::get_info()->kind == tls::thread_kind::runtime;
  for (device_pool* pool : {task_threadpool, task_big_threadpool}) stop_workers(pool);
  if (on_runtime_thread) return false;

  bool everything_stopped = end_pool(task_threadpool) && end_pool(task_big_threadpool);
  if (everything_stopped) {
    blocking_pool* blocking = g_blocking_pool.load(std::memory_order_acquire);
    everything_stopped = end_pool(blocking);
    if (everything_stopped) g_blocking_pool.store(nullptr, std::memory_order_release);
  }
  if (everything_stopped) {
    delete g_task_queue_list.exchange(nullptr, std::memory_order_acq_rel);
    restricted_pfor_executor::shutdown();
    everything_stopped = exectx::global_shutdown();
  }
  if (!everything_stopped) KREL_INFO("Shut-down leaves runtime threads that did not stop: a task still waits or runs");
  return everything_stopped;
}

void shut_down_locked() {
  if (krel_stopped.load(std::memory_order_acquire)) return;
  // A child made by fork: the workers, the locks they held and the power requests belong to the
  // parent.
  const bool in_child = getpid() != g_start_up_process;
  // Before the workers see the shut-down, after which they take no more entries: a loop's worker
  // task still queued finds its loop finished and ends, once a worker takes it. A runtime thread
  // that ends the process would wait for itself.
  if (!in_child && tls::get_info()->kind != tls::thread_kind::runtime)
    wait_for_live_loop_tasks(pool_detail::shutdown_patience.length);
  if (krel_stopped.exchange(true, std::memory_order_acq_rel) || in_child) return;

  if (!end_runtime_threads()) {
    // The requests held in the platform's service do not outlive the process, whatever threads
    // stay behind: they find the power layer without a client from now on.
    power::terminate();
    return;
  }
  unlaunched_task_cache::shutdown_utcache();
  log::fire_event_noexcept<krel::events::runtime_disabled>();
  log::shutdown();
  affinity::terminate();
  power::terminate();
  task_allocator::shutdown();
  tls::shutdown_tls_info();
  clear_marker();
}

// Its construction at load starts the runtime; its destruction at exit or unload stops it. When
// start-up throws, the process ends and the destruction is never registered.
struct runtime_lifetime {
  runtime_lifetime() { runtime::init_implementation(); }
  ~runtime_lifetime() { shut_down(); }
};

}  // namespace

bool in_child_made_by_fork() {
  return krel_started.load(std::memory_order_acquire) && getpid() != g_start_up_process;
}

}  // namespace krel::internal

namespace krel::runtime {

void init_implementation() {
  using namespace krel::internal;
  const char* const thread_count_text = std::getenv("KREL_NUM_THREADS");
  const std::optional<std::int64_t> requested = requested_thread_count(thread_count_text);
  std::lock_guard<std::mutex> hold(g_runtime_mutex);
  random_seed::init();
  if (krel_started.load(std::memory_order_acquire)) return;

  log::init();
  tls::init_tls_info();
  unlaunched_task_cache::init_utcache();
  tls::get_info()->set_main_thread();
  g_start_up_process = getpid();
  pthread_atfork(nullptr, nullptr, forget_the_parents_runtime);
  krel_started.store(true, std::memory_order_release);
  check_marker();

  const std::size_t cores = find_number_of_cpu_cores();
  if (!requested) refuse_thread_count(thread_count_text);
  // -1 becomes the all-ones count, which the barrier refuses below.
  const std::size_t workers = *requested != 0 ? static_cast<std::size_t>(*requested) : cores;
  g_num_cores = cores;
  g_cpu_num_exec_ctx = workers;
  auto barrier = std::make_shared<simple_barrier>(workers + 1);

  internal::power::init();
  g_zentrix_num_exec_ctx = 0;
  g_task_queue_list.store(new task_queue_list(workers), std::memory_order_release);

  task_threadpool = new device_pool();
  task_big_threadpool = new device_pool();
  const std::size_t big = count_big_workers(workers);
  const std::size_t little = workers - big;
  task_threadpool->set_thread_limit(little);
  task_big_threadpool->set_thread_limit(big);
  const task_domain first_domain =
      internal::power::is_big_little_cpu_config() ? task_domain::little_cores : task_domain::any_core;
  for (std::size_t i = 0; i < little; ++i) task_threadpool->schedule(device_thread_adaptor(barrier, first_domain));
  for (std::size_t i = 0; i < g_cpu_num_big_exec_ctx; ++i)
    task_big_threadpool->schedule(device_thread_adaptor(barrier, task_domain::big_cores));

  g_blocking_pool.store(new blocking_pool(), std::memory_order_release);
  restricted_pfor_executor::init();
  internal::affinity::init();
  log::fire_event<krel::events::runtime_enabled>(workers);
  task_allocator::init(workers + 1);
  barrier->wait();
  apply_thread_pinning();
}

std::size_t busyness_level() {
  const std::size_t cores = internal::g_num_cores;
  if (cores == 0) return 255;
  internal::task_queue_list* queues = internal::get_task_queue_list();
  const std::uint64_t sleepers = queues != nullptr ? queues->sleeper_count.load(std::memory_order_relaxed) : 0;
  const std::uint64_t idle = sleepers * 255 / cores;
  // More workers than cores may sleep (KREL_NUM_THREADS beyond the core count): that is no load.
  return idle >= 255 ? 0 : 255 - idle;
}

void (*set_thread_created_callback(void (*callback)()))() {
  if (internal::krel_started.load(std::memory_order_acquire)) {
    throw internal::fatal_exception("Cannot call runtime::set_thread_created_callback() since runtime::init() has "
                                    "already been called",
                                    "src/lib/runtime", 782, "set_thread_created_callback");
  }
  return std::exchange(internal::g_thread_created_callback, callback);
}

void (*set_thread_destroyed_callback(void (*callback)()))() {
  if (internal::krel_started.load(std::memory_order_acquire)) {
    throw internal::fatal_exception("Cannot call runtime::set_thread_destroyed_callback() since runtime::init() has "
                                    "already been called",
                                    "src/lib/runtime", 794, "set_thread_destroyed_callback");
  }
  return std::exchange(internal::g_thread_destroyed_callback, callback);
}

void (*thread_created_callback())() { return internal::g_thread_created_callback; }
void (*thread_destroyed_callback())() { return internal::g_thread_destroyed_callback; }

void shutdown() {}

}  // namespace krel::runtime

namespace krel::internal {
namespace {
runtime_lifetime krel_init_object;
}  // namespace
}  // namespace krel::internal

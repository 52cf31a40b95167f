// Tasks on the main road, krel beside oneTBB in the same run: one task per call of a recursive
// computation, a chain of dependent tasks, many independent tasks into one group with one wait or
// with one wait per task, the latency of waking an idle worker, the processor time that idle
// workers burn, and task memory from application threads beside malloc. The worker count is
// krel's, fixed when the library is loaded; oneTBB is held to the same number of threads:
//
//   for n in 1 4 8; do KREL_NUM_THREADS=$n build/bench/bench/tasks_bench; done
//   scripts/bench chain group     # both, alternating, with medians and ratios
//
// Every workload is a pair BM_<workload>_krel and BM_<workload>_tbb (or _malloc) with the same
// arguments, so that scripts/bench can put them side by side.

#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/krel.hh>

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

int worker_count() {
  const char* text = std::getenv("KREL_NUM_THREADS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
}

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The processor time of every thread of the process, summed over the threads' own clocks: the
// process clock leaves out what a running thread has used since its last scheduler tick, which
// would count the end of a burst of work into the idle time after it.
double process_cpu_seconds() {
  double total = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      const long tid = std::strtol(entry->d_name, nullptr, 10);
      if (tid <= 0) continue;
      // The per-thread scheduler clock of thread `tid` (what pthread_getcpuclockid makes).
      const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
      timespec used{};
      if (clock_gettime(clock, &used) == 0)
        total += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    }
    closedir(tasks);
  }
  return total;
}

// Spins until the flag is set or the patience runs out; false in the second case.
bool spin_until_set(const std::atomic<bool>& flag, std::chrono::milliseconds patience) {
  const clock_type::time_point give_up = clock_type::now() + patience;
  while (!flag.load(std::memory_order_acquire))
    if (clock_type::now() > give_up) return false;
  return true;
}

long fib_sequential(int n) { return n < 2 ? n : fib_sequential(n - 1) + fib_sequential(n - 2); }

long fib_krel(int n) {
  if (n < 2) return n;
  long left = 0;
  krel::task_ptr<> half = krel::create_task([&left, n] { left = fib_krel(n - 1); });
  half->launch();
  const long right = fib_krel(n - 2);
  half->wait_for();
  return left + right;
}

void BM_fib_sequential(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fib_sequential(static_cast<int>(state.range(0))));
}

void BM_fib_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long result = 0;
    krel::task_ptr<> root = krel::create_task([&result, n] { result = fib_krel(n); });
    root->launch();
    root->wait_for();
    benchmark::DoNotOptimize(result);
  }
}

// A chain of N tasks, each depending on the previous one, launched and waited for at its end.
void BM_chain_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<krel::task_ptr<>> chain(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      chain[i] = krel::create_task([] {});
      if (i > 0) chain[i - 1]->then(chain[i]);
    }
    for (int i = n - 1; i >= 0; --i) chain[i]->launch();
    chain[n - 1]->wait_for();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// N independent tasks launched from this thread, then one wait for each.
void BM_independent_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<krel::task_ptr<>> tasks(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      tasks[i] = krel::create_task([] {});
      tasks[i]->launch();
    }
    for (int i = 0; i < n; ++i) tasks[i]->wait_for();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// N empty tasks launched into one group, then one wait for the group.
void BM_group_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    krel::group_ptr g = krel::create_group();
    for (int i = 0; i < n; ++i) krel::launch(g, [] {});
    g->wait_for();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// One task launched into workers that have been idle for the argument's microseconds: the median,
// over a number of rounds, of the time from the launch to the start of the task's body. The
// launching thread spins meanwhile, so that only the worker's wake-up is measured. Latencies of a
// loaded machine have a long tail, which a mean would follow.
constexpr int wake_rounds = 51;

template <typename Launch>
double median_wake_latency(std::chrono::microseconds idle, Launch launch) {
  std::vector<double> latencies;
  for (int round = 0; round < wake_rounds; ++round) {
    std::this_thread::sleep_for(idle);
    std::atomic<bool> ran{false};
    clock_type::time_point started;
    const clock_type::time_point sent = clock_type::now();
    launch([&ran, &started] {
      started = clock_type::now();
      ran.store(true, std::memory_order_release);
    });
    if (!spin_until_set(ran, std::chrono::seconds(10))) return -1;
    latencies.push_back(seconds_between(sent, started));
  }
  std::nth_element(latencies.begin(), latencies.begin() + wake_rounds / 2, latencies.end());
  return latencies[wake_rounds / 2];
}

void BM_wake_krel(benchmark::State& state) {
  const std::chrono::microseconds idle(state.range(0));
  for (auto _ : state) {
    const double latency = median_wake_latency(idle, [](auto body) { krel::launch(std::move(body)); });
    if (latency < 0) {
      state.SkipWithError("a task did not start within 10 s");
      break;
    }
    state.SetIterationTime(latency);
  }
}

// Enough tasks to occupy every worker for a while: the burst before an idle second.
constexpr int burst_tasks = 20000;

void burn(int steps) {
  volatile double x = 1.0;
  for (int i = 0; i < steps; ++i) x = x * 1.0000001 + 1e-9;
}

// The processor time that the whole process burns in the first second after a burst of work, while
// the measuring thread sleeps: what idle workers cost.
void BM_idle_cpu_krel(benchmark::State& state) {
  for (auto _ : state) {
    krel::group_ptr g = krel::create_group();
    for (int i = 0; i < burst_tasks; ++i) krel::launch(g, [] { burn(200); });
    g->wait_for();
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.SetIterationTime(process_cpu_seconds() - before);
  }
}

// A task-sized block allocated and released by application threads at once, and the same with
// malloc.
constexpr std::size_t task_block_size = 120;

void BM_alloc_krel(benchmark::State& state) {
  for (auto _ : state) {
    void* block = krel::internal::task_allocator::allocate(task_block_size);
    benchmark::DoNotOptimize(block);
    krel::internal::task_allocator::deallocate(block);
  }
}

void BM_alloc_malloc(benchmark::State& state) {
  for (auto _ : state) {
    // The task allocator's heap blocks carry a 16-byte header.
    void* block = std::malloc(task_block_size + 16);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

#ifdef KREL_BENCH_WITH_TBB
// oneTBB's limit counts the thread that starts the work: `extra` threads more than krel's workers.
// The first call in the process fixes it; scripts/bench runs every benchmark in a process of its
// own.
void tbb_threads(int extra = 0) {
  static std::optional<tbb::global_control> limit;
  if (!limit) limit.emplace(tbb::global_control::max_allowed_parallelism, worker_count() + extra);
}

long fib_tbb(int n) {
  if (n < 2) return n;
  long left = 0, right = 0;
  tbb::task_group g;
  g.run([&left, n] { left = fib_tbb(n - 1); });
  right = fib_tbb(n - 2);
  g.wait();
  return left + right;
}

void BM_fib_tbb(benchmark::State& state) {
  tbb_threads();
  for (auto _ : state) benchmark::DoNotOptimize(fib_tbb(static_cast<int>(state.range(0))));
}

// oneTBB has no dependence graph in task_group; its chain is one task that spawns the next.
void BM_chain_tbb(benchmark::State& state) {
  tbb_threads();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tbb::task_group g;
    std::function<void(int)> link = [&](int i) {
      if (i + 1 < n) g.run([&link, i] { link(i + 1); });
    };
    g.run([&link] { link(0); });
    g.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// One task group per task, each waited for.
void BM_independent_tbb(benchmark::State& state) {
  tbb_threads();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<tbb::task_group[]> groups(new tbb::task_group[n]);
    for (int i = 0; i < n; ++i) groups[i].run([] {});
    for (int i = 0; i < n; ++i) groups[i].wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_group_tbb(benchmark::State& state) {
  tbb_threads();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tbb::task_group g;
    for (int i = 0; i < n; ++i) g.run([] {});
    g.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The spinning thread does not take the task: a worker must. One extra thread for it, so that
// oneTBB has as many workers as krel. The task is enqueued, oneTBB's fire-and-forget launch, in the
// launching thread's arena.
void BM_wake_tbb(benchmark::State& state) {
  tbb_threads(1);
  const std::chrono::microseconds idle(state.range(0));
  for (auto _ : state) {
    const double latency =
        median_wake_latency(idle, [](auto body) { tbb::this_task_arena::enqueue(std::move(body)); });
    if (latency < 0) {
      state.SkipWithError("no worker took a task within 10 s");
      break;
    }
    state.SetIterationTime(latency);
  }
}

void BM_idle_cpu_tbb(benchmark::State& state) {
  tbb_threads(1);
  for (auto _ : state) {
    tbb::task_group g;
    for (int i = 0; i < burst_tasks; ++i) g.run([] { burn(200); });
    g.wait();
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.SetIterationTime(process_cpu_seconds() - before);
  }
}

BENCHMARK(BM_fib_tbb)->Arg(25)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_tbb)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_independent_tbb)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_group_tbb)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wake_tbb)->Arg(50)->Arg(1000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_idle_cpu_tbb)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_fib_sequential)->Arg(25)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fib_krel)->Arg(25)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_krel)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_independent_krel)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_group_krel)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wake_krel)->Arg(50)->Arg(1000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_idle_cpu_krel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_alloc_krel)->Threads(8)->UseRealTime();
BENCHMARK(BM_alloc_malloc)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

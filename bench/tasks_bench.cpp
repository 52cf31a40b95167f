// Tasks on the main road: one task per call of a recursive computation, chains of dependent tasks,
// many independent tasks, and many tasks of one group; krel beside oneTBB and a sequential loop in
// the same run. The worker count is krel's, fixed when the library is loaded:
//
//   for n in 1 4 8; do KREL_NUM_THREADS=$n build/test/bench/tasks_bench; done
//
// oneTBB is held to the same number of threads.

#include <krel/krel.hh>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>
#include <vector>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/global_control.h>
#include <tbb/task_group.h>
#endif

namespace {

int worker_count() {
  const char* text = std::getenv("KREL_NUM_THREADS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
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

#ifdef KREL_BENCH_WITH_TBB
tbb::global_control& tbb_threads() {
  static tbb::global_control limit(tbb::global_control::max_allowed_parallelism, worker_count());
  return limit;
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

BENCHMARK(BM_fib_tbb)->DenseRange(25, 30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_tbb)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_group_tbb)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_fib_sequential)->DenseRange(25, 30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fib_krel)->DenseRange(25, 30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_krel)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_independent_krel)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_group_krel)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

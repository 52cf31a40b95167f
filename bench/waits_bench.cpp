// Waits inside tasks: a recursive computation that waits for a group in every call, and a task that
// hands its worker's core over and takes it back; krel beside oneTBB in the same run. The worker
// count is krel's, fixed when the library is loaded:
//
//   for n in 1 4 8; do KREL_NUM_THREADS=$n build/test/bench/waits_bench; done
//
// oneTBB is held to the same number of threads. The recursion with a task wait per call is
// tasks_bench's fib.

#include <krel/krel.hh>
#include <krel/internal/task/task.hh>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/global_control.h>
#include <tbb/task.h>
#include <tbb/task_group.h>
#endif

namespace {

// Hand-overs per benchmark iteration: one task makes them all, so the launch and the wait for it
// are spread over many.
constexpr int hand_overs = 1000;

int worker_count() {
  const char* text = std::getenv("KREL_NUM_THREADS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
}

void count_hand_overs(benchmark::State& state) {
  state.counters["ns_per_hand_over"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * hand_overs * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One group per call: the call launches its first half into the group, computes the second half
// and waits for the group, which a task can never run inline.
long fib_group_krel(int n) {
  if (n < 2) return n;
  long left = 0;
  krel::group_ptr half = krel::create_group();
  krel::launch(half, [&left, n] { left = fib_group_krel(n - 1); });
  const long right = fib_group_krel(n - 2);
  half->wait_for();
  return left + right;
}

void BM_fib_group_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long result = 0;
    krel::task_ptr<> root = krel::create_task([&result, n] { result = fib_group_krel(n); });
    root->launch();
    root->wait_for();
    benchmark::DoNotOptimize(result);
  }
}

// A task on a worker yields: its core serves other work (there is none) and comes back.
void BM_hand_over_krel(benchmark::State& state) {
  for (auto _ : state) {
    krel::task_ptr<> yielding = krel::create_task([] {
      for (int i = 0; i < hand_overs; ++i) krel::internal::task::yield();
    });
    yielding->launch();
    yielding->wait_for();
  }
  count_hand_overs(state);
}

#ifdef KREL_BENCH_WITH_TBB
tbb::global_control& tbb_threads() {
  static tbb::global_control limit(tbb::global_control::max_allowed_parallelism, worker_count());
  return limit;
}

long fib_group_tbb(int n) {
  if (n < 2) return n;
  long left = 0;
  tbb::task_group half;
  half.run([&left, n] { left = fib_group_tbb(n - 1); });
  const long right = fib_group_tbb(n - 2);
  half.wait();
  return left + right;
}

void BM_fib_group_tbb(benchmark::State& state) {
  tbb_threads();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(fib_group_tbb(n));
}

// A task suspends itself and is resumed at once: its thread serves other work and comes back.
void BM_hand_over_tbb(benchmark::State& state) {
  tbb_threads();
  for (auto _ : state) {
    tbb::task_group g;
    g.run([] {
      for (int i = 0; i < hand_overs; ++i) tbb::task::suspend([](tbb::task::suspend_point tag) { tbb::task::resume(tag); });
    });
    g.wait();
  }
  count_hand_overs(state);
}

BENCHMARK(BM_fib_group_tbb)->Arg(20)->Arg(25)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hand_over_tbb)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

BENCHMARK(BM_fib_group_krel)->Arg(20)->Arg(25)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hand_over_krel)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

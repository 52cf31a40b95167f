// Parallel loops: 1e8 cheap iterations and 1e4 heavier ones, through krel::pfor_each (chunk of one
// index, the library's default, and a coarser chunk), the C loop and the restricted executor's
// small loops, beside oneTBB's parallel_for and a sequential loop in the same run. The worker
// count is krel's, fixed when the library is loaded:
//
//   for n in 1 8; do KREL_NUM_THREADS=$n build/test/bench/pfor_bench; done
//
// oneTBB is held to the same number of threads.

#include <krel/krel.h>
#include <krel/krel.hh>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#endif

namespace {

constexpr long cheap_count = 100000000;
constexpr long heavy_count = 10000;

int worker_count() {
  const char* text = std::getenv("KREL_NUM_THREADS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
}

// About a nanosecond: a multiply the optimiser must keep.
inline void cheap(long i) {
  std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  benchmark::DoNotOptimize(x);
}

// A few microseconds of dependent floating-point work.
inline void heavy(long i) {
  double x = static_cast<double>(i);
  for (int k = 0; k < 2000; ++k) x = std::sqrt(x * 1.000001 + k);
  benchmark::DoNotOptimize(x);
}

void c_cheap(void*, int i) { cheap(i); }
void c_heavy(void*, int i) { heavy(i); }

template <void (*Body)(long)>
void BM_sequential(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state)
    for (long i = 0; i < n; ++i) Body(i);
  state.SetItemsProcessed(state.iterations() * n);
}

template <void (*Body)(long)>
void BM_krel_pfor_each(benchmark::State& state) {
  const long n = state.range(0);
  const krel::pattern::tuner tuning(krel::pattern::tuner().degree_of_concurrency,
                                    static_cast<std::uint64_t>(state.range(1)));
  for (auto _ : state) krel::pfor_each(0L, n, [](long i) { Body(i); }, tuning);
  state.SetItemsProcessed(state.iterations() * n);
}

template <void (*Body)(void*, int)>
void BM_krel_c_pfor_each(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) krel_pfor_each(0, n, Body, nullptr);
  state.SetItemsProcessed(state.iterations() * n);
}

// Loops of at most 4000 indices: one slot each, no allocation.
template <void (*Body)(void*, int)>
void BM_krel_restricted_pfor_each(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) krel_restricted_pfor_each(Body, nullptr, n);
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_sequential<cheap>)->Arg(cheap_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_krel_pfor_each<cheap>)->Args({cheap_count, 1})->Args({cheap_count, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_krel_c_pfor_each<c_cheap>)->Arg(cheap_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sequential<heavy>)->Arg(heavy_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_krel_pfor_each<heavy>)->Args({heavy_count, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_krel_c_pfor_each<c_heavy>)->Arg(heavy_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_krel_restricted_pfor_each<c_cheap>)->Arg(4000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_krel_c_pfor_each<c_cheap>)->Arg(4000)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef KREL_BENCH_WITH_TBB
// parallel_for over indices, one call per index, with oneTBB's default partitioner.
template <void (*Body)(long)>
void BM_tbb_parallel_for(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, worker_count());
  const long n = state.range(0);
  for (auto _ : state) tbb::parallel_for(0L, n, [](long i) { Body(i); });
  state.SetItemsProcessed(state.iterations() * n);
}

// The same over a blocked range: the body loops over each chunk itself.
template <void (*Body)(long)>
void BM_tbb_parallel_for_range(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, worker_count());
  const long n = state.range(0);
  for (auto _ : state)
    tbb::parallel_for(tbb::blocked_range<long>(0, n), [](const tbb::blocked_range<long>& r) {
      for (long i = r.begin(); i != r.end(); ++i) Body(i);
    });
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_tbb_parallel_for<cheap>)->Arg(cheap_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tbb_parallel_for_range<cheap>)->Arg(cheap_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tbb_parallel_for<heavy>)->Arg(heavy_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tbb_parallel_for<cheap>)->Arg(4000)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

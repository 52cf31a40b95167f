// Parallel loops, krel beside oneTBB on the same workloads in one run: cheap elements (1e8, 1e5 and
// 1e4 of them), an imbalanced loop whose cost rises linearly along the range, loops of 1 to 16
// indices, and the C loops (the restricted executor and krel_pfor_each). Every workload has a
// BM_<workload>_krel and a BM_<workload>_tbb with the same arguments; both use their library's
// defaults (krel's tuner: one participant per execution context, chunk of one index; oneTBB's
// parallel_for with its default partitioner). The worker count is krel's, fixed when the library
// is loaded, and oneTBB is held to the same number of threads:
//
//   for p in 1 4 8 15; do
//     KREL_NUM_THREADS=$p build/rel/bench/pfor_bench --benchmark_repetitions=5 \
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   done

#include <krel/krel.h>
#include <krel/krel.hh>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#endif

namespace {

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

constexpr long imbalanced_count = 1000000;

// Dependent square roots, one more for every 20000 indices: from none at index 0 to 50 at the end,
// so that the last eighth of the range holds almost a quarter of the work and the first eighth
// almost none.
inline void rising(long i) {
  double x = static_cast<double>(i);
  for (long k = 0; k < i / 20000; ++k) x = std::sqrt(x + static_cast<double>(k));
  benchmark::DoNotOptimize(x);
}

void c_cheap(void*, int i) { cheap(i); }

template <void (*Body)(long)>
void BM_sequential(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state)
    for (long i = 0; i < n; ++i) Body(i);
  state.SetItemsProcessed(state.iterations() * n);
}

template <void (*Body)(long)>
void krel_loop(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) krel::pfor_each(0L, n, [](long i) { Body(i); });
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_cheap_krel(benchmark::State& state) { krel_loop<cheap>(state); }
void BM_imbalanced_krel(benchmark::State& state) { krel_loop<rising>(state); }
void BM_small_krel(benchmark::State& state) { krel_loop<cheap>(state); }

// The C loops over a C callback: the restricted executor (one slot, no allocation) and the
// adaptive loop.
void BM_c_restricted_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) krel_restricted_pfor_each(c_cheap, nullptr, n);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_c_pfor_krel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) krel_pfor_each(0, n, c_cheap, nullptr);
  state.SetItemsProcessed(state.iterations() * n);
}

#ifdef KREL_BENCH_WITH_TBB
template <void (*Body)(long)>
void tbb_loop(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, worker_count());
  const long n = state.range(0);
  for (auto _ : state) tbb::parallel_for(0L, n, [](long i) { Body(i); });
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_cheap_tbb(benchmark::State& state) { tbb_loop<cheap>(state); }
void BM_imbalanced_tbb(benchmark::State& state) { tbb_loop<rising>(state); }
void BM_small_tbb(benchmark::State& state) { tbb_loop<cheap>(state); }

void c_tbb_loop(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, worker_count());
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) tbb::parallel_for(0, n, [](int i) { c_cheap(nullptr, i); });
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_c_restricted_tbb(benchmark::State& state) { c_tbb_loop(state); }
void BM_c_pfor_tbb(benchmark::State& state) { c_tbb_loop(state); }
#endif

void cheap_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000000)->Arg(100000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
void imbalanced_size(benchmark::internal::Benchmark* b) {
  b->Arg(imbalanced_count)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void small_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
void c_sizes(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(4000)->Unit(benchmark::kMicrosecond)->UseRealTime(); }

// Each workload registered for krel and oneTBB with the same arguments.
#ifdef KREL_BENCH_WITH_TBB
#define KREL_BENCH_PAIR(workload, sizes)              \
  BENCHMARK(BM_##workload##_krel)->Apply(sizes);      \
  BENCHMARK(BM_##workload##_tbb)->Apply(sizes)
#else
#define KREL_BENCH_PAIR(workload, sizes) BENCHMARK(BM_##workload##_krel)->Apply(sizes)
#endif

BENCHMARK(BM_sequential<cheap>)->Apply(cheap_sizes);
KREL_BENCH_PAIR(cheap, cheap_sizes);
BENCHMARK(BM_sequential<rising>)->Apply(imbalanced_size);
KREL_BENCH_PAIR(imbalanced, imbalanced_size);
KREL_BENCH_PAIR(small, small_sizes);
KREL_BENCH_PAIR(c_restricted, c_sizes);
KREL_BENCH_PAIR(c_pfor, c_sizes);

}  // namespace

BENCHMARK_MAIN();

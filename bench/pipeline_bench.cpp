// Pipelines of three stages: a serial stage that produces, a parallel stage that works and a serial
// stage that consumes in order, through krel::launch and beside oneTBB's parallel_pipeline of the
// same shape in the same run. The parallel stage runs at most as many iterations at once as there
// are workers, and oneTBB gets as many tokens. The worker count is krel's, fixed when the library
// is loaded; oneTBB is held to the same number of threads:
//
//   for n in 1 4 8; do KREL_NUM_THREADS=$n build/release/bench/pipeline_bench; done
//
// Workloads (the argument is the number of items):
//   pipeline_empty  every stage only passes the item on: the pipeline's own cost per item;
//   pipeline_10us   the parallel stage works about 10 us per item, the serial stages pass it on.

#include <krel/krel.hh>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#endif

namespace {

constexpr long items = 20000;
// About 10 us of dependent square roots here (about 9 ns each).
constexpr long steps_of_10us = 1100;

int worker_count() {
  const char* text = std::getenv("KREL_NUM_THREADS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
}

// The parallel stage's work: `steps` dependent square roots; `steps` 0 returns the item.
double work(long item, long steps) {
  double x = static_cast<double>(item);
  for (long k = 0; k < steps; ++k) x = std::sqrt(x * 1.000001 + static_cast<double>(k));
  return x;
}

void run_krel(benchmark::State& state, long steps) {
  const long n = state.range(0);
  std::vector<long> produced(static_cast<std::size_t>(n) + 1);
  std::vector<double> transformed(static_cast<std::size_t>(n) + 1);
  double sum = 0;
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) {
    produced[c.get_iteration()] = static_cast<long>(c.get_iteration());
  }));
  p.add_stage(krel::parallel_stage(static_cast<std::size_t>(worker_count()), [&](krel::pipeline_context<>& c) {
    transformed[c.get_iteration()] = work(produced[c.get_iteration()], steps);
  }));
  p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) { sum += transformed[c.get_iteration()]; }));
  for (auto _ : state) {
    sum = 0;
    krel::launch(p, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_pipeline_empty_krel(benchmark::State& state) { run_krel(state, 0); }
void BM_pipeline_10us_krel(benchmark::State& state) { run_krel(state, steps_of_10us); }

BENCHMARK(BM_pipeline_empty_krel)->Arg(items)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pipeline_10us_krel)->Arg(items)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KREL_BENCH_WITH_TBB
void run_tbb(benchmark::State& state, long steps) {
  static const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, worker_count());
  const long n = state.range(0);
  for (auto _ : state) {
    long next = 0;
    double sum = 0;
    tbb::parallel_pipeline(
        static_cast<std::size_t>(worker_count()),
        tbb::make_filter<void, long>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& fc) -> long {
                                       if (next == n) {
                                         fc.stop();
                                         return 0;
                                       }
                                       return ++next;
                                     }) &
            tbb::make_filter<long, double>(tbb::filter_mode::parallel, [steps](long i) { return work(i, steps); }) &
            tbb::make_filter<double, void>(tbb::filter_mode::serial_in_order, [&](double x) { sum += x; }));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_pipeline_empty_tbb(benchmark::State& state) { run_tbb(state, 0); }
void BM_pipeline_10us_tbb(benchmark::State& state) { run_tbb(state, steps_of_10us); }

BENCHMARK(BM_pipeline_empty_tbb)->Arg(items)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pipeline_10us_tbb)->Arg(items)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

// Pipelines: a serial stage that produces, a parallel stage that works and a serial stage that
// consumes in order, through krel::launch and beside oneTBB's parallel_pipeline in the same run.
// The parallel stage runs at most as many iterations at once as there are workers, and oneTBB gets
// as many tokens. The worker count is krel's, fixed when the library is loaded:
//
//   for n in 1 8; do KREL_NUM_THREADS=$n build/release/bench/pipeline_bench; done
//
// The argument is the parallel stage's number of square roots per iteration: 0 measures the
// pipeline's own cost per iteration, 2500 (about 23 us) a stage worth spreading over the workers.

#include <krel/krel.hh>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#ifdef KREL_BENCH_WITH_TBB
#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#endif

namespace {

constexpr long iterations = 10000;

int worker_count() {
  const char* text = std::getenv("KREL_NUM_THREADS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
}

// The parallel stage's work, `steps` dependent square roots (about 9 ns each here).
double work(long i, long steps) {
  double x = static_cast<double>(i);
  for (long k = 0; k < steps; ++k) x = std::sqrt(x * 1.000001 + static_cast<double>(k));
  return x;
}

void BM_sequential(benchmark::State& state) {
  const long steps = state.range(0);
  for (auto _ : state) {
    double sum = 0;
    for (long i = 1; i <= iterations; ++i) sum += work(i, steps);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * iterations);
}

void BM_krel_pipeline(benchmark::State& state) {
  const long steps = state.range(0);
  std::vector<double> produced(iterations + 1), transformed(iterations + 1);
  double sum = 0;
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) {
    produced[c.get_iteration()] = static_cast<double>(c.get_iteration());
  }));
  p.add_stage(krel::parallel_stage(static_cast<std::size_t>(worker_count()), [&](krel::pipeline_context<>& c) {
    transformed[c.get_iteration()] = work(static_cast<long>(produced[c.get_iteration()]), steps);
  }));
  p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) { sum += transformed[c.get_iteration()]; }));
  for (auto _ : state) {
    sum = 0;
    krel::launch(p, iterations);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * iterations);
}

BENCHMARK(BM_sequential)->Arg(0)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_krel_pipeline)->Arg(0)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KREL_BENCH_WITH_TBB
void BM_tbb_parallel_pipeline(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, worker_count());
  const long steps = state.range(0);
  for (auto _ : state) {
    long next = 0;
    double sum = 0;
    tbb::parallel_pipeline(
        static_cast<std::size_t>(worker_count()),
        tbb::make_filter<void, long>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& fc) -> long {
                                       if (next == iterations) {
                                         fc.stop();
                                         return 0;
                                       }
                                       return ++next;
                                     }) &
            tbb::make_filter<long, double>(tbb::filter_mode::parallel, [steps](long i) { return work(i, steps); }) &
            tbb::make_filter<double, void>(tbb::filter_mode::serial_in_order, [&](double x) { sum += x; }));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * iterations);
}

BENCHMARK(BM_tbb_parallel_pipeline)->Arg(0)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

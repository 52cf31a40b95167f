// An event site as the header templates compile it: with no callback (two loads and one test) and
// with one trivial callback.

#include <krel/events.hh>

#include <benchmark/benchmark.h>

namespace {

namespace events = krel::events;

const auto* const some_task = reinterpret_cast<const krel::internal::task*>(0x1000);

void BM_EventSiteWithoutCallback(benchmark::State& state) {
  std::uint32_t count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++count);
    krel::internal::log::fire_event<events::task_reffed>(some_task, count);
  }
}

void BM_EventSiteWithOneCallback(benchmark::State& state) {
  std::uint32_t seen = 0;
  events::add_callback<events::task_reffed>([&](const events::task_reffed& step) { seen = step.new_count; });
  std::uint32_t count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++count);
    krel::internal::log::fire_event<events::task_reffed>(some_task, count);
  }
  benchmark::DoNotOptimize(seen);
  events::remove_all_callbacks();
}

BENCHMARK(BM_EventSiteWithoutCallback);
BENCHMARK(BM_EventSiteWithOneCallback);

}  // namespace

BENCHMARK_MAIN();

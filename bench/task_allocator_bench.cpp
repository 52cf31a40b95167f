// Task memory: the owner's pool path, releases by other threads (remote path), the shared path of
// application threads, each against malloc/free of the same size.
//
// Pair benchmarks allocate and release one block per iteration; batch benchmarks allocate 64 blocks
// and then release them, and report the time per block ("per_block").

#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/internal/util/tls.hh>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace {

using krel::internal::task_allocator;
namespace tls = krel::internal::tls;

constexpr std::size_t block_size = 120;  // the largest pooled object
constexpr int batch = 64;
constexpr int max_threads = 8;

// Benchmark threads are made anew for every run; each takes a fixed allocator id by its index, so
// that the ids stay below the pooled limit however many runs there are (one run at a time).
void become_runtime_thread(const benchmark::State& state) {
  tls::info* self = tls::get_info();
  self->set_krel_thread();
  self->allocator_id = 1 + static_cast<std::uint64_t>(state.thread_index());
}

void become_application_thread() { tls::get_info()->kind = tls::thread_kind::foreign; }

void per_block_counter(benchmark::State& state) {
  state.counters["per_block"] =
      benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OwnerPair(benchmark::State& state) {
  become_runtime_thread(state);
  for (auto _ : state) {
    void* block = task_allocator::allocate(block_size);
    benchmark::DoNotOptimize(block);
    task_allocator::deallocate(block);
  }
}

void BM_SharedPair(benchmark::State& state) {
  become_application_thread();
  for (auto _ : state) {
    void* block = task_allocator::allocate(block_size);
    benchmark::DoNotOptimize(block);
    task_allocator::deallocate(block);
  }
}

void BM_MallocPair(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(block_size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

void BM_OwnerBatch(benchmark::State& state) {
  become_runtime_thread(state);
  std::array<void*, batch> blocks;
  for (auto _ : state) {
    for (void*& block : blocks) block = task_allocator::allocate(block_size);
    benchmark::DoNotOptimize(blocks.data());
    for (void* block : blocks) task_allocator::deallocate(block);
  }
  per_block_counter(state);
}

// The remote path without another core: the thread releases its own blocks under an allocator id
// that is not the owner's, so each release takes the remote lock and each batch one swap.
void BM_RemoteBatch(benchmark::State& state) {
  become_runtime_thread(state);
  tls::info* self = tls::get_info();
  const std::uint64_t owner_id = self->allocator_id;
  const std::uint64_t other_id = owner_id + max_threads;
  std::array<void*, batch> blocks;
  for (auto _ : state) {
    for (void*& block : blocks) block = task_allocator::allocate(block_size);
    benchmark::DoNotOptimize(blocks.data());
    self->allocator_id = other_id;
    for (void* block : blocks) task_allocator::deallocate(block);
    self->allocator_id = owner_id;
  }
  per_block_counter(state);
}

void BM_SharedBatch(benchmark::State& state) {
  become_application_thread();
  std::array<void*, batch> blocks;
  for (auto _ : state) {
    for (void*& block : blocks) block = task_allocator::allocate(block_size);
    benchmark::DoNotOptimize(blocks.data());
    for (void* block : blocks) task_allocator::deallocate(block);
  }
  per_block_counter(state);
}

void BM_MallocBatch(benchmark::State& state) {
  std::array<void*, batch> blocks;
  for (auto _ : state) {
    for (void*& block : blocks) block = std::malloc(block_size);
    benchmark::DoNotOptimize(blocks.data());
    for (void* block : blocks) std::free(block);
  }
  per_block_counter(state);
}

// Batches handed from a producer to a consumer thread (one pair per two benchmark threads): the
// producer allocates, the consumer releases on its own core.
struct alignas(128) handoff {
  static constexpr std::size_t depth = 16;
  alignas(128) std::atomic<std::size_t> produced{0};  // written by the producer
  alignas(128) std::atomic<std::size_t> consumed{0};  // written by the consumer
  std::array<std::array<void*, batch>, depth> batches;
};
std::array<handoff, max_threads / 2> g_handoffs;

template <bool use_task_allocator>
void BM_CrossThreadBatch(benchmark::State& state) {
  become_runtime_thread(state);
  handoff& pair = g_handoffs[static_cast<std::size_t>(state.thread_index()) / 2];
  const bool producer = state.thread_index() % 2 == 0;
  for (auto _ : state) {
    if (producer) {
      const std::size_t next = pair.produced.load(std::memory_order_relaxed);
      while (next - pair.consumed.load(std::memory_order_acquire) == handoff::depth) krel::internal::cpu_relax();
      for (void*& block : pair.batches[next % handoff::depth])
        block = use_task_allocator ? task_allocator::allocate(block_size) : std::malloc(block_size);
      pair.produced.store(next + 1, std::memory_order_release);
    } else {
      const std::size_t next = pair.consumed.load(std::memory_order_relaxed);
      while (pair.produced.load(std::memory_order_acquire) == next) krel::internal::cpu_relax();
      for (void* block : pair.batches[next % handoff::depth])
        use_task_allocator ? task_allocator::deallocate(block) : std::free(block);
      pair.consumed.store(next + 1, std::memory_order_release);
    }
  }
  per_block_counter(state);
}

void BM_CrossThreadBatch_TaskAllocator(benchmark::State& state) { BM_CrossThreadBatch<true>(state); }
void BM_CrossThreadBatch_Malloc(benchmark::State& state) { BM_CrossThreadBatch<false>(state); }

BENCHMARK(BM_OwnerPair)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_SharedPair)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_MallocPair)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_OwnerBatch)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_RemoteBatch)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_SharedBatch)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_MallocBatch)->Threads(1)->Threads(max_threads);
BENCHMARK(BM_CrossThreadBatch_TaskAllocator)->Threads(2)->Threads(max_threads);
BENCHMARK(BM_CrossThreadBatch_Malloc)->Threads(2)->Threads(max_threads);

}  // namespace

int main(int argc, char** argv) {
  tls::init_tls_info();
  task_allocator::init(max_threads);  // pools for the ids the benchmark threads take
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  task_allocator::shutdown();
  tls::shutdown_tls_info();
  return 0;
}

// The task queues against a std::mutex around a std::deque (and oneTBB's concurrent_queue where it
// is installed): the owner's push and pop, steals by thieves that contend for one deque, and
// enqueue/dequeue pairs on the lock-free queue from 1, 4 and 8 threads, and a dequeue that finds the
// lock-free queue empty.

#include "lib/internal/scheduler/chase_lev_deque.hh"
#include "lib/internal/scheduler/lfq.hh"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(KREL_BENCH_WITH_TBB)
#include <tbb/concurrent_queue.h>
#endif

namespace krel::internal {
class task;
}

namespace {

using krel::internal::task;
using work_stealing_deque = chase_lev_deque<task*, true>;

task* entry(std::uint64_t value) { return reinterpret_cast<task*>(static_cast<std::uintptr_t>(value)); }

// A deque guarded by one lock, with the same three operations.
class locked_deque {
 public:
  void push(task* x) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.push_back(x);
  }
  task* pop() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_entries.empty()) return nullptr;
    task* x = m_entries.back();
    m_entries.pop_back();
    return x;
  }
  task* steal() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_entries.empty()) return nullptr;
    task* x = m_entries.front();
    m_entries.pop_front();
    return x;
  }

 private:
  std::mutex m_mutex;
  std::deque<task*> m_entries;
};

// A first-in first-out queue guarded by one lock.
class locked_queue {
 public:
  void enqueue(task* x) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.push_back(x);
  }
  task* dequeue() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_entries.empty()) return nullptr;
    task* x = m_entries.front();
    m_entries.pop_front();
    return x;
  }

 private:
  std::mutex m_mutex;
  std::deque<task*> m_entries;
};

// One push and one pop by the owner per iteration, on a deque that holds a few entries.
template <typename Deque>
void owner_push_pop(benchmark::State& state) {
  Deque deque;
  for (std::uint64_t v = 1; v <= 16; ++v) deque.push(entry(v));
  for (auto _ : state) {
    deque.push(entry(99));
    benchmark::DoNotOptimize(deque.pop());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DequeOwnerPushPop(benchmark::State& state) { owner_push_pop<work_stealing_deque>(state); }
void BM_MutexDequeOwnerPushPop(benchmark::State& state) { owner_push_pop<locked_deque>(state); }
BENCHMARK(BM_DequeOwnerPushPop);
BENCHMARK(BM_MutexDequeOwnerPushPop);

// The owner pushes a run of entries while state.range(0) thieves steal them all; the time is from
// the start of the run until the last entry is stolen, per entry.
template <typename Deque>
void contended_steal(benchmark::State& state) {
  const int thief_count = static_cast<int>(state.range(0));
  constexpr std::uint64_t run = 1 << 16;
  for (auto _ : state) {
    Deque deque;
    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> stolen{0};
    std::vector<std::thread> thieves;
    for (int i = 0; i < thief_count; ++i) {
      thieves.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        while (stolen.load(std::memory_order_relaxed) < run)
          if (deque.steal() != nullptr) stolen.fetch_add(1, std::memory_order_relaxed);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (std::uint64_t v = 1; v <= run; ++v) deque.push(entry(v));
    for (std::thread& thief : thieves) thief.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * run);
  state.counters["per_steal"] = benchmark::Counter(static_cast<double>(state.iterations() * run),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DequeSteal(benchmark::State& state) { contended_steal<work_stealing_deque>(state); }
void BM_MutexDequeSteal(benchmark::State& state) { contended_steal<locked_deque>(state); }
BENCHMARK(BM_DequeSteal)->Arg(1)->Arg(4)->Arg(8)->UseManualTime();
BENCHMARK(BM_MutexDequeSteal)->Arg(1)->Arg(4)->Arg(8)->UseManualTime();

// Every thread enqueues one entry and dequeues one per iteration on one shared queue.
template <typename Queue>
void enqueue_dequeue(benchmark::State& state, Queue& queue) {
  const std::uint64_t mine = static_cast<std::uint64_t>(state.thread_index()) + 1025;
  for (auto _ : state) {
    queue.enqueue(entry(mine));
    benchmark::DoNotOptimize(queue.dequeue());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LfqEnqueueDequeue(benchmark::State& state) {
  static krel::internal::lfq::lfq<task*> queue;
  enqueue_dequeue(state, queue);
}

void BM_MutexQueueEnqueueDequeue(benchmark::State& state) {
  static locked_queue queue;
  enqueue_dequeue(state, queue);
}

BENCHMARK(BM_LfqEnqueueDequeue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexQueueEnqueueDequeue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// What an idle worker pays for looking into an empty queue.
void BM_LfqEmptyDequeue(benchmark::State& state) {
  krel::internal::lfq::lfq<task*> queue;
  for (auto _ : state) benchmark::DoNotOptimize(queue.dequeue());
}

void BM_MutexQueueEmptyDequeue(benchmark::State& state) {
  locked_queue queue;
  for (auto _ : state) benchmark::DoNotOptimize(queue.dequeue());
}

BENCHMARK(BM_LfqEmptyDequeue);
BENCHMARK(BM_MutexQueueEmptyDequeue);

#if defined(KREL_BENCH_WITH_TBB)
struct tbb_queue {
  void enqueue(task* x) { entries.push(x); }
  task* dequeue() {
    task* x = nullptr;
    entries.try_pop(x);
    return x;
  }
  tbb::concurrent_queue<task*> entries;
};

void BM_TbbQueueEnqueueDequeue(benchmark::State& state) {
  static tbb_queue queue;
  enqueue_dequeue(state, queue);
}
BENCHMARK(BM_TbbQueueEnqueueDequeue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

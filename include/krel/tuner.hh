#pragma once

// How a parallel loop spreads: the most participants P (the calling thread and up to P - 1 worker
// tasks, at most one for each chunk beyond the first, as many as the loop's work pays for) and the
// chunk size, the fewest consecutive indices a participant runs between two claims (its blocks grow
// from there while the rest of its share is large). The default is one participant per execution
// context and a chunk of one index.
//
//   #include <krel/krel.hh>
//
//   krel::pattern::tuner coarse(krel::pattern::tuner().degree_of_concurrency, 1024);
//   krel::pfor_each(0, n, [&](int i) { out[i] = in[i] * 2; }, coarse);

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/scheduler/runtime_state.hh>

#include <cstdint>

namespace krel::pattern {

struct tuner {
  tuner() noexcept : tuner(internal::g_cpu_num_exec_ctx, 1) {}
  tuner(std::uint64_t concurrency, std::uint64_t chunk) noexcept
      : degree_of_concurrency(concurrency), chunk_size(chunk) {}

  std::uint64_t degree_of_concurrency;  // P; 0 counts as 1
  std::uint64_t chunk_size;             // B; 0 counts as 1
};

}  // namespace krel::pattern

#pragma once

// The process-wide state that start-up fixes and the rest of the runtime reads.
//
//   if (!krel::internal::krel_stopped.load(std::memory_order_acquire)) ...
//   std::size_t workers = krel::internal::g_cpu_num_exec_ctx;

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstddef>

namespace krel::internal {

// Set by start-up (never cleared) and by shut-down; read by every scheduler loop and query.
extern KREL_API std::atomic<bool> krel_started;
extern KREL_API std::atomic<bool> krel_stopped;

// Written by start-up before any worker runs, read-only afterwards.
extern KREL_API std::size_t g_num_cores;             // the processor cores
extern KREL_API std::size_t g_cpu_num_exec_ctx;      // the CPU execution contexts: one worker each
extern KREL_API std::size_t g_cpu_num_big_exec_ctx;  // the workers of the big-core pool
extern KREL_API std::size_t g_zentrix_num_exec_ctx;  // signal-processor contexts: always 0

}  // namespace krel::internal

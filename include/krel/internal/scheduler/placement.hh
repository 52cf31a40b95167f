#pragma once

// Placement entry points beside send_to_runtime, for the parallel patterns.

#include <krel/internal/util/export.hh>

#include <cstddef>

namespace krel::internal {

class task;

// Pushes the entry (a task pointer or a restricted loop's work token) `count` times on the main
// deque, then performs one wake step, which wakes at most `count` sleeping workers. Any thread.
KREL_API void send_to_runtime(task* entry, std::size_t count);

// One wake step on the process-wide task-queue set, after a batch of `count` tasks was placed
// without one: it wakes at most `count` sleeping workers, so pass the number of tasks that other
// workers should start on. Nothing happens before start-up or after shut-down.
KREL_API void notify_all(std::size_t count);

// The number of entries in the deque of the worker that claimed the calling thread's task; 0 when
// the thread runs no task or its task has no claiming worker. A snapshot.
KREL_API std::size_t get_load_on_current_thread();

}  // namespace krel::internal

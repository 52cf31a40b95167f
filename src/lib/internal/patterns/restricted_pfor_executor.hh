#pragma once

// The restricted loop executor: a parallel loop over [0, n) for a plain callback, with no task,
// group or heap block per loop. The loop is described in one slot of a process-wide table of 1024;
// the workers learn of it through work tokens (the slot's index plus 1) posted on the main deque in
// place of task pointers, and the scheduler loop hands every queue entry of 1024 or less here.
// Every participant claims blocks of indices (about eight for each participant) from the counter
// packed into the slot's control word and signs off in the same word; the caller returns once every
// index has run, and the last sign-off frees the slot. A loop posts a token for each block beyond
// the first, up to one for each execution context beside the caller's.
//
//   restricted_pfor_executor::init();                        // start-up
//   restricted_pfor_executor::pfor_each(scale, &image, 480); // scale(&image, 0) ... scale(&image, 479)
//   restricted_pfor_executor::shutdown();                    // shut-down
//
// A loop whose slot is still busy, or too large for the packed fields, runs through the adaptive
// parallel loop instead (pfor_each_fail_safe), with the same effect.

#include <cstdint>

namespace krel::internal {

using loop_callback = void (*)(void* data, int index);

struct restricted_pfor_executor {
  static constexpr std::uint64_t max_token = 1024;

  // Allocates the slot table; start-up, once the number of execution contexts is fixed.
  static void init();
  // Frees it; shut-down, once no worker runs.
  static void shutdown();

  // Calls fn(data, i) exactly once for each i in [0, n) and returns when every call has returned;
  // rethrows the first exception a call threw (an index that throws does not keep the others from
  // running). Any thread, between start-up and shut-down.
  static void pfor_each(loop_callback fn, void* data, int n);
  // The same through the adaptive parallel loop, with the same effect.
  static void pfor_each_fail_safe(loop_callback fn, void* data, int n);

  // A participant's share of the loop whose slot the token names: a worker took the token from a
  // queue, or the loop's caller runs its own share.
  static void execute(std::uint64_t token);
};

}  // namespace krel::internal

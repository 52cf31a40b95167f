#pragma once

// The adaptive parallel loop over a C callback, shared by the C interface and the restricted
// executor's fail-safe path:
//
//   run_c_callback_loop(fn, data, 5, 9);   // fn(data, 5) ... fn(data, 8), on every worker

namespace krel::internal {

// Calls fn(data, i) once for each i in [first, last) and returns when every call has returned;
// rethrows what the calls threw. An empty or reversed range does nothing.
void run_c_callback_loop(void (*fn)(void*, int), void* data, int first, int last);

}  // namespace krel::internal

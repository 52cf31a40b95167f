/*
 * Wraps a C function pointer and its data pointer in a function object and runs it through the
 * parallel loop dispatcher.
 */
#include "lib/internal/patterns/c_callback_loop.hh"

#include <krel/internal/patterns/adaptive_loop.hh>

namespace krel::internal {

namespace {

struct c_callback_body {
  void (*fn)(void*, int);
  // Passed unchanged to each call, possibly concurrently.
  void* data;
  void operator()(int index) const { fn(data, index); }
};

}  // namespace

void run_c_callback_loop(void (*fn)(void*, int), void* data, int first, int last) {
  pfor_each_dispatcher<int, c_callback_body>::dispatch(nullptr, first, last, c_callback_body{fn, data}, 1,
                                                       pattern::tuner(g_cpu_num_exec_ctx, 1));
}

}  // namespace krel::internal

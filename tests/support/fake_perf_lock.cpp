// A stand-in for the platform's performance-lock client library: it records every call and
// answers hold requests with the handles 1, 2, 3, ... Tests reach the record through
// fake_perf_lock_take() in the same loaded copy (dlopen with RTLD_NOLOAD).
// Built without FAKE_PERF_LOCK_WITH_END it lacks zarn_hold_end, as a broken library would. With
// FAKE_PERF_LOCK_TRACE set in the environment it also writes a line to standard error for each
// ended hold, which a test reads after the process has gone.

#include "fake_perf_lock.hh"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<fake_perf_lock_call> g_calls;  // guarded by g_mutex
int g_next_handle = 1;                     // guarded by g_mutex

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int zarn_hold_begin(int handle, int duration, int* list, int count) {
  std::lock_guard<std::mutex> hold(g_mutex);
  fake_perf_lock_call call{};
  call.kind = fake_perf_lock_call::begin;
  call.handle = handle;
  call.duration = duration;
  call.count = count;
  std::copy(list, list + std::min(count, fake_perf_lock_call::max_entries), call.list);
  call.result = g_next_handle++;
  g_calls.push_back(call);
  return call.result;
}

#if defined(FAKE_PERF_LOCK_WITH_END)
__attribute__((visibility("default"))) int zarn_hold_end(int handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (std::getenv("FAKE_PERF_LOCK_TRACE") != nullptr) std::fprintf(stderr, "zarn_hold_end(%d)\n", handle);
  fake_perf_lock_call call{};
  call.kind = fake_perf_lock_call::end;
  call.handle = handle;
  g_calls.push_back(call);
  return 0;
}
#endif

__attribute__((visibility("default"))) int fake_perf_lock_take(fake_perf_lock_call* calls, int capacity) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const int taken = std::min(capacity, static_cast<int>(g_calls.size()));
  std::copy(g_calls.begin(), g_calls.begin() + taken, calls);
  g_calls.clear();
  return taken;
}

}  // extern "C"
